// SPDX-License-Identifier: MIT
// A damaged file: refused, found past the damage, dropped only when
// forced and then kept aside.
#include "command_fixture.h"

namespace {

TEST_F(KwiCommand, RefusesToRewriteADamagedFileUnlessForced)
{
    bytes content = kwi_test::encode(kwi_test::sample_entries());
    const size_t whole = content.size();
    content.insert(content.end(), {0x01, 0x02, 0x00});
    kwi_test::write_file(file_, content);
    chmod(file_.c_str(), 0400);

    const result check = kwi(on({"check"}));
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find("the 3 bytes from offset " + std::to_string(whole) + " on are not a whole entry"),
              std::string::npos)
        << check.out;
    // list shows the whole entries and ends as check does.
    const result list = kwi(on({"list"}));
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'),
              static_cast<long>(kwi_test::sample_entries().size()));

    const result refused = kwi(on({"add", "258", "a", "b", "AUTH-ALPHA", "00"}));
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find("offset " + std::to_string(whole)), std::string::npos);
    EXPECT_EQ(kwi_test::read_file(file_), content);  // byte for byte as it was

    const result forced = kwi(on({"add", "--force", "258", "a", "b", "AUTH-ALPHA", "00"}));
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.err.find(": the 3 bytes from offset " + std::to_string(whole)
                              + " on are not a whole entry: they are dropped, and kept in "),
              std::string::npos)
        << forced.err;
    bool read_whole = false;
    EXPECT_EQ(read_entries(file_, &read_whole).size(), kwi_test::sample_entries().size() + 1);
    EXPECT_TRUE(read_whole);
    EXPECT_EQ(mode_of(file_), 0400u);  // the old, stricter mode is kept
}

// Damage in the middle: entry 5 of 100 claims 65535 bytes of data. kwi
// says that whole entries follow, and a forced rewrite keeps every byte it
// drops in a side file.
// Entry 5 of 100 claims more data than the file holds. With these data a
// start one byte inside entry 5's data also parses as a run of (false)
// entries to the end: the true run is the longest.
TEST_F(KwiCommand, FindsTheEntriesAfterDamageInTheMiddle)
{
    std::vector<entry_spec> entries;
    for (int i = 0; i < 100; ++i)
        entries.push_back({258, "host-" + std::to_string(i), "0", "AUTH-ALPHA", std::string(8, '\x11')});
    bytes content = kwi_test::encode(entries);
    const size_t entry_size = kwi_test::encode({entries[5]}).size();
    const size_t damaged_at = kwi_test::encode({entries.begin(), entries.begin() + 5}).size();
    content[damaged_at + entry_size - 10] = 0xff;  // the data count
    content[damaged_at + entry_size - 9] = 0xff;
    kwi_test::write_file(file_, content);
    const result check = kwi(on({"check"}));
    EXPECT_NE(check.out.find("(the damage is in the middle: 94 whole entries follow it from offset "
                             + std::to_string(damaged_at + entry_size) + ")"),
              std::string::npos)
        << check.out;

    // A damaged last entry has nothing after it.
    kwi_test::write_file(file_, kwi_test::encode({entries.begin(), entries.begin() + 3}));
    bytes cut = kwi_test::read_file(file_);
    cut.resize(cut.size() - 1);
    kwi_test::write_file(file_, cut);
    const result tail = kwi(on({"check"}));
    EXPECT_NE(tail.out.find("not a whole entry\n"), std::string::npos) << tail.out;
}

TEST_F(KwiCommand, KeepsWhatAForcedRewriteDropsInASideFile)
{
    std::vector<entry_spec> entries;
    for (int i = 0; i < 100; ++i)
        entries.push_back({258, "host-" + std::to_string(i), "0", "AUTH-ALPHA", "\xd1\xd2"});
    bytes content = kwi_test::encode(entries);
    const size_t entry_size = kwi_test::encode({entries[5]}).size();
    const size_t damaged_at = kwi_test::encode({entries.begin(), entries.begin() + 5}).size();
    content[damaged_at + entry_size - 4] = 0xff;  // the data count
    content[damaged_at + entry_size - 3] = 0xff;
    kwi_test::write_file(file_, content);
    const bytes dropped(content.begin() + static_cast<long>(damaged_at), content.end());
    const std::string middle = "(the damage is in the middle: 94 whole entries follow it from offset "
        + std::to_string(damaged_at + entry_size) + ")";

    const result check = kwi(on({"check"}));
    EXPECT_NE(check.out.find("the " + std::to_string(dropped.size()) + " bytes from offset "
                             + std::to_string(damaged_at) + " on are not a whole entry " + middle),
              std::string::npos)
        << check.out;
    const result refused = kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "d3"}));
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find(middle), std::string::npos) << refused.err;
    EXPECT_EQ(kwi_test::read_file(file_), content);
    EXPECT_TRUE(kwi_test::leftover_named(dir_.path(), "authority.kwi-dropped-").empty());

    const result forced = kwi(on({"add", "--force", "258", "lab-7", "0", "AUTH-ALPHA", "d3"}));
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(read_entries(file_).size(), 6u);
    const std::vector<std::string> sides = kwi_test::leftover_named(dir_.path(), "authority.kwi-dropped-");
    ASSERT_EQ(sides.size(), 1u);
    const std::string side = dir_.file(sides[0]);
    EXPECT_EQ(kwi_test::read_file(side), dropped);
    EXPECT_EQ(mode_of(side), 0600u);
    EXPECT_NE(forced.err.find("they are dropped, and kept in " + side), std::string::npos) << forced.err;
    EXPECT_NE(forced.err.find(middle), std::string::npos) << forced.err;
    // The side file is not a rewrite's leftover: the next rewrite keeps it.
    ASSERT_EQ(kwi(on({"add", "258", "lab-8", "0", "AUTH-ALPHA", "d4"})).status, 0);
    EXPECT_EQ(kwi_test::read_file(side), dropped);
}

}  // namespace
