// SPDX-License-Identifier: MIT
// A change already made changes nothing: not the file, not its inode.
#include "scripting_fixture.h"

namespace {

// A change that is already made changes nothing: not the file, not its
// inode, and the report says so.
TEST_F(Scripting, ChangesNothingThatIsAlreadySo)
{
    const std::vector<std::string> add = {"add", "258", "lab-7", "0", "AUTH-ALPHA", "0102"};
    ASSERT_EQ(kwi(on(add)).out, "added the entry\n");
    const ino_t first = inode_of(file_);
    const result again = kwi(on(add));
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "unchanged: the file already holds this very entry\n");
    EXPECT_EQ(inode_of(file_), first);

    const result kept = kwi(on({"add", "--if-missing", "258", "lab-7", "0", "AUTH-ALPHA", "0303", "--json"}));
    EXPECT_EQ(kept.status, 0);
    EXPECT_NE(kept.out.find("{\"result\":\"kept\",\"changed\":false,"), std::string::npos) << kept.out;
    EXPECT_EQ(inode_of(file_), first);
    EXPECT_EQ(read_entries(file_)[0].data, "\x01\x02");

    // A second copy of the key makes the same add a change: the copy goes.
    kwi_test::write_file(file_, kwi_test::encode({{258, "lab-7", "0", "AUTH-ALPHA", "\x01\x02"},
                                                  {258, "lab-8", "0", "AUTH-ALPHA", "\x05"},
                                                  {258, "lab-7", "0", "AUTH-ALPHA", "\x09"}}));
    EXPECT_EQ(kwi(on(add)).out, "replaced the entry\n");
    EXPECT_EQ(read_entries(file_).size(), 2u);

    // --first puts the entry first; where it is first already, it stays.
    const std::vector<std::string> first_add = {"add", "--first", "258", "lab-8", "0", "AUTH-ALPHA", "05"};
    EXPECT_EQ(kwi(on(first_add)).out, "replaced the entry\n");
    EXPECT_EQ(read_entries(file_)[0].address, "lab-8");
    const ino_t moved = inode_of(file_);
    EXPECT_EQ(kwi(on(first_add)).out, "unchanged: the file already holds this very entry\n");
    EXPECT_EQ(inode_of(file_), moved);

    // A batch whose changes cancel out changes nothing either.
    for (const char *cancelling : {"add 1 q 0 M 01\nremove 1 q 0\n",
                                   "set-data 258 lab-8 0 AUTH-ALPHA 06\nset-data 258 lab-8 0 AUTH-ALPHA 05\n",
                                   "set-family 258 lab-8 0 AUTH-ALPHA 259\nset-family 259 lab-8 0 AUTH-ALPHA 258\n"}) {
        SCOPED_TRACE(cancelling);
        const result net_nothing = kwi(on({"batch", "-"}), cancelling);
        EXPECT_EQ(net_nothing.status, 0) << net_nothing.err;
        EXPECT_EQ(net_nothing.out.rfind("unchanged: 2 changes", 0), 0u) << net_nothing.out;
        EXPECT_EQ(inode_of(file_), moved);
    }

    // Imports and removals report what they changed.
    const result export_all = kwi(on({"export"}));
    const result reimport = kwi(on({"import", "-", "--json"}), export_all.out);
    EXPECT_EQ(reimport.out, "{\"changed\":false,\"format\":\"binary\",\"imported\":2,\"replaced\":0,"
                            "\"added\":0,\"unchanged\":2}\n");
    EXPECT_EQ(inode_of(file_), moved);
    const result none = kwi(on({"remove", "259", "lab-7", "0", "--json"}));
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "{\"changed\":false,\"removed\":0}\n");
}

}  // namespace
