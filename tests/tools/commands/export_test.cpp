// SPDX-License-Identifier: MIT
// kwi export on a damaged or missing file, and on a selection.
#include "scripting_fixture.h"

namespace {

// What a script meets on a damaged or missing file, and on a selection.
TEST_F(Scripting, ExportsNothingUntilTheWholeSelectionIsRead)
{
    bytes damaged = kwi_test::encode({{258, "lab-7", "0", "AUTH-ALPHA", "\x01"},
                                      {258, "lab-7", "0", "AUTH-BETA", "\x02"}});
    damaged.insert(damaged.end(), {0x01, 0x02, 0x00});
    kwi_test::write_file(file_, damaged);
    const result refused = kwi(on({"export"}));
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(refused.out, "");
    const result forced = kwi(on({"export", "--force", "258", "lab-7", "0", "AUTH-BETA"}));
    EXPECT_EQ(forced.status, 0);
    const bytes beta = kwi_test::encode({{258, "lab-7", "0", "AUTH-BETA", "\x02"}});
    EXPECT_EQ(forced.out, std::string(beta.begin(), beta.end()));
    // A file of its own is written as the entries are read: the damage
    // found at the end leaves no file behind, and --force keeps the whole.
    const std::string copy = dir_.file("copy");
    EXPECT_EQ(kwi(on({"export", "-o", copy})).status, 3);
    EXPECT_FALSE(kwi_test::file_exists(copy));
    EXPECT_EQ(kwi(on({"export", "--force", "-o", copy, "258", "lab-7", "0", "AUTH-BETA"})).status, 0);
    EXPECT_EQ(kwi_test::read_file(copy), beta);
    const result none = kwi(on({"export", "--force", "258", "lab-9", "0"}));
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("exported 0 entries"), std::string::npos);
    // The lookup stopped at the damage: find says so.
    const result find = kwi(on({"find", "258", "lab-7", "0", "AUTH-GAMMA"}));
    EXPECT_EQ(find.status, 1);
    EXPECT_NE(find.err.find("the lookup saw none of what lies past it"), std::string::npos) << find.err;
    EXPECT_EQ(kwi(on({"find", "258", "lab-7", "0", "AUTH-ALPHA"})).err, "");
}

}  // namespace
