// SPDX-License-Identifier: MIT
// kwi add, list, find and remove: a session, end to end.
#include "command_fixture.h"

namespace {

// Runs the command again and again on one scratch file, each step building on the entries the
// steps before it left, so their order matters. Four adds fix the positions 0 to 3 that the
// listing, the lookups and the replacement rely on; the removals then take the file down to one
// entry.
TEST_F(KwiCommand, AddsListsFindsAndRemoves)
{
    EXPECT_EQ(kwi(on({"path"})).out, file_ + "\n");
    ASSERT_EQ(kwi(on({"add", "258", "lab-7", "0", "AUTH-BETA", "-"}), "0a0b\n").status, 0);
    // The blanks and line break around the hex on standard input are not data: c0ffee is listed as
    // 3 bytes.
    ASSERT_EQ(kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "-"}), "  c0ffee \n").status, 0);
    ASSERT_EQ(kwi(on({"add", "wild", "", "", "AUTH-GAMMA", "-", "--empty-data"}), "").status, 0);
    ASSERT_EQ(kwi(on({"add", "258", "lab-8", "0", "AUTH-ALPHA", "d1"})).status, 0);
    EXPECT_EQ(mode_of(file_), 0600u);

    const result list = kwi(on({"list"}));
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out,
              "0: family 258 address \"lab-7\" selector \"0\" method \"AUTH-BETA\" data (2 bytes)\n"
              "1: family 258 address \"lab-7\" selector \"0\" method \"AUTH-ALPHA\" data (3 bytes)\n"
              "2: family 65535 (wild) address \"\" selector \"\" method \"AUTH-GAMMA\" data (0 bytes)\n"
              "3: family 258 address \"lab-8\" selector \"0\" method \"AUTH-ALPHA\" data (1 byte)\n");
    // Without --reveal the listing gives only the data's length.
    EXPECT_EQ(list.out.find("c0ffee"), std::string::npos);
    const result json = kwi(on({"list", "--json", "--reveal"}));
    EXPECT_NE(json.out.find("\"index\":1,\"family\":258,\"address\":\"lab-7\",\"address_hex\":"
                            "\"6c61622d37\",\"selector\":\"0\",\"selector_hex\":\"30\",\"method\":"
                            "\"AUTH-ALPHA\",\"method_hex\":\"415554482d414c504841\",\"data_length\":3,"
                            "\"data\":\"c0ffee\"}"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"family\":65535,"), std::string::npos);

    // The order of the methods asked for decides, not the file's: AUTH-BETA is stored first, yet
    // AUTH-ALPHA is found.
    const result best = kwi(on({"find", "258", "lab-7", "0", "AUTH-ALPHA", "AUTH-BETA"}));
    EXPECT_EQ(best.status, 0);
    EXPECT_NE(best.out.find("AUTH-ALPHA"), std::string::npos);
    // With no method named, the first match in the file wins, entry 0.
    EXPECT_NE(kwi(on({"find", "258", "lab-7", "0"})).out.find("AUTH-BETA"), std::string::npos);
    // No entry has family 259, and the wild one holds AUTH-GAMMA, not AUTH-DELTA.
    EXPECT_EQ(kwi(on({"find", "259", "lab-7", "0", "AUTH-DELTA"})).status, 1);

    // Same key: replaced in place.
    ASSERT_EQ(kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "-"}), "01").out, "replaced the entry\n");
    EXPECT_EQ(read_entries(file_)[1].data, "\x01");
    // Without a method, remove takes both of the address's entries.
    EXPECT_EQ(kwi(on({"remove", "258", "lab-7", "0"})).out, "removed 2 entries\n");
    EXPECT_EQ(kwi(on({"remove", "258", "lab-8", "0"})).out, "removed 1 entry\n");
    const bytes before = kwi_test::read_file(file_);
    EXPECT_EQ(kwi(on({"remove", "258", "lab-7", "0"})).status, 1);
    EXPECT_EQ(kwi_test::read_file(file_), before);
    // 4 - 2 - 1 leaves the wild entry, which removals naming family 258 do not match.
    EXPECT_EQ(read_entries(file_).size(), 1u);
}

}  // namespace
