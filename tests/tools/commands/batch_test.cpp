// SPDX-License-Identifier: MIT
// kwi batch: all or none, and every entry a change names, wherever it is.
#include <algorithm>

#include "scripting_fixture.h"

namespace {

TEST_F(Scripting, AppliesABatchWhollyOrNotAtAll)
{
    kwi_test::write_file(file_, kwi_test::encode({{258, "lab-7", "0", "AUTH-ALPHA", "\x01"},
                                                  {258, "lab-7", "0", "AUTH-BETA", "\x02"},
                                                  {258, "lab-8", "0", "AUTH-ALPHA", "\x03"}}));
    const std::string changes = "# one change a line\n"
                                "add 258 lab-9 0 AUTH-ALPHA 09\n"
                                "set-family 258 lab-8 0 AUTH-ALPHA wild\n"
                                "set-data 258 lab-7 0 AUTH-ALPHA 0a0b\n"
                                "remove 258 lab-7 0 AUTH-BETA\n"
                                "remove 258 nowhere 0\n"
                                "add --if-missing 258 lab-9 0 AUTH-ALPHA ff\n"
                                "add 258 lab-9 0 hex:415554482d414c504841 09\n";
    const result r = kwi(on({"batch", "-"}), changes);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "changed: 7 changes, 1 added, 2 replaced, 1 removed, 2 unchanged\n");
    const std::vector<entry_spec> expected = {{258, "lab-7", "0", "AUTH-ALPHA", "\x0a\x0b"},
                                              {65535, "lab-8", "0", "AUTH-ALPHA", "\x03"},
                                              {258, "lab-9", "0", "AUTH-ALPHA", "\x09"}};
    EXPECT_EQ(read_entries(file_), expected);

    // One line that cannot be read, or cannot apply, and nothing changes.
    const bytes before = kwi_test::read_file(file_);
    const ino_t inode = inode_of(file_);
    const struct {
        const char *last_line;
        int status;
        const char *message;
    } refused[] = {
        {"frobnicate 258 a 0 M", 2, "line 3: \"frobnicate\" is no change"},
        {"add 258 a 0 \"\" 01", 2, "line 3: METHOD is empty"},
        {"remove 258 a", 2, "line 3: remove takes 3 or 4 words here, not 2"},
        {"set-data 258 nowhere 0 AUTH-ALPHA 01", 1, "line 3: no entry has this key; nothing was changed"},
        {"add 259 lab-7 0 AUTH-ALPHA 01\nset-family 258 lab-7 0 AUTH-ALPHA 259", 1,
         "line 4: an entry of the key with family 259 exists already"},
        {"add 258 empty 0 AUTH-ALPHA \"\"", 2, "line 3: DATA is empty (--empty-data stores"},
        {"set-data 258 lab-7 0 AUTH-ALPHA \"\"", 2, "line 3: DATA is empty"},
        {"add 258 cr 0 AUTH-ALPHA 01\radd 258 cr2 0 AUTH-ALPHA 02\r", 2,
         "a carriage return inside a line"},
    };
    const std::string cut = "add 258 cut 0 AUTH-ALPHA c0ffee\nadd 258 cut2 0 AUTH-ALPHA c0";
    const result cut_short = kwi(on({"batch", "-"}), cut);
    EXPECT_EQ(cut_short.status, 2);
    EXPECT_NE(cut_short.err.find("the last line has no line break"), std::string::npos) << cut_short.err;
    for (const auto &c : refused) {
        SCOPED_TRACE(c.last_line);
        const result bad = kwi(on({"batch", "-"}),
                               std::string("remove 258 lab-9 0\nadd 258 new 0 AUTH-ALPHA 01\n") + c.last_line + "\n");
        EXPECT_EQ(bad.status, c.status);
        EXPECT_NE(bad.err.find(c.message), std::string::npos) << bad.err;
        EXPECT_EQ(kwi_test::read_file(file_), before);
        EXPECT_EQ(inode_of(file_), inode);
    }
}

// batch keeps only the entries its changes name: each change still meets
// every entry of its key, wherever it stands in the file, and the others
// are written back as they were, in their places.
TEST_F(Scripting, AppliesABatchToEntriesAnywhereInTheFile)
{
    std::vector<entry_spec> entries;
    for (int i = 0; i < 3000; ++i)
        entries.push_back({258, "host-" + std::to_string(i), "0", "AUTH-ALPHA", "\x01"});
    entries.push_back({259, "host-0", "0", "AUTH-ALPHA", "\x02"});
    kwi_test::write_file(file_, kwi_test::encode(entries));
    const result collides = kwi(on({"batch", "-"}), "set-family 258 host-0 0 AUTH-ALPHA 259\n");
    EXPECT_EQ(collides.status, 1);
    EXPECT_NE(collides.err.find("line 1: an entry of the key with family 259 exists already"), std::string::npos)
        << collides.err;

    const result r = kwi(on({"batch", "-"}), "add 259 host-0 0 AUTH-ALPHA 03\n"
                                             "remove 258 host-1500 0\n"
                                             "set-data 258 host-2999 0 AUTH-ALPHA 04\n"
                                             "add 258 host-3000 0 AUTH-ALPHA 05\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "changed: 4 changes, 1 added, 2 replaced, 1 removed, 0 unchanged\n");
    entries[3000].data = "\x03";
    entries[2999].data = "\x04";
    entries.erase(entries.begin() + 1500);
    entries.push_back({258, "host-3000", "0", "AUTH-ALPHA", "\x05"});
    EXPECT_EQ(read_entries(file_), entries);
}

// A batch of megabytes is read a chunk of lines at a time, on several
// threads: its changes still apply in their order, a change meeting the
// entries that changes chunks before it added, and a refusal names its
// own line, the first refusal winning.
TEST_F(Scripting, AppliesALongBatchInOrderAsALineByLineReadingWould)
{
    kwi_test::write_file(file_, kwi_test::encode({{258, "seed", "0", "AUTH-ALPHA", "\x01"}}));
    std::vector<entry_spec> expected = {{258, "seed", "0", "AUTH-ALPHA", "\x01"}};
    std::string changes;
    uint64_t lines = 0;
    const auto line = [&](const std::string &text) {
        changes += text + "\n";
        ++lines;
    };
    const int count = 40000;
    for (int i = 0; i < count; ++i) {
        if (i % 1000 == 0)
            line("# hosts from " + std::to_string(i));
        const std::string data = "host data " + std::to_string(i);
        line("add 258 host-" + std::to_string(i) + " 0 AUTH-ALPHA " + kwi_test::hex_text(data));
        expected.push_back({258, "host-" + std::to_string(i), "0", "AUTH-ALPHA", data});
    }
    for (int i = 0; i < count; i += 7) {
        line("set-family 258 host-" + std::to_string(i) + " 0 AUTH-ALPHA 259");
        expected[1 + i].family = 259;
    }
    for (int i = count - 1; i >= 0; i -= 11)
        line("remove 259 host-" + std::to_string(i) + " 0 AUTH-ALPHA");
    for (int i = count - 1; i >= 0; i -= 11)
        if (i % 7 == 0)
            expected.erase(expected.begin() + 1 + i);
    ASSERT_GT(changes.size(), size_t{2} << 20);

    const bytes before = kwi_test::read_file(file_);
    const uint64_t bad_line = lines / 2 + 3;
    std::string refused;
    size_t at = 0;
    for (uint64_t number = 1; number < bad_line; ++number)
        at = changes.find('\n', at) + 1;
    refused = changes.substr(0, at) + "add 258 bad 0 AUTH-ALPHA\n" + changes.substr(at) + "frobnicate\n";
    const result bad = kwi(on({"batch", "-"}), refused);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("line " + std::to_string(bad_line) + ": add takes 5 words"), std::string::npos)
        << bad.err;
    EXPECT_EQ(kwi_test::read_file(file_), before);

    const result r = kwi(on({"batch", "-"}), changes);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_entries(file_), expected);
}

// A long batch applies on several threads, each to its own groups of
// addresses: each change still meets what the changes before it left in
// its group, across families and methods, the entries the batch adds stay
// in the order of their changes, and of many changes that cannot apply,
// the first in the batch's order is the one named.
TEST_F(Scripting, AppliesALongBatchOnThreadsAsOneThreadWould)
{
    const int count = 12000;
    std::vector<entry_spec> entries, expected, added;
    std::string changes;
    uint64_t added_count = 0, replaced = 0, removed = 0;
    for (int i = 0; i < count; ++i) {
        const std::string host = "host-" + std::to_string(i), data = "data " + std::to_string(i);
        entries.push_back({258, host, "0", "AUTH-ALPHA", data});
        changes += "set-family 258 " + host + " 0 AUTH-ALPHA 259\n";
        std::string now = data;
        if (i % 4 == 0) {
            now = "new " + data;
            changes += "set-data 259 " + host + " 0 AUTH-ALPHA " + kwi_test::hex_text(now) + "\n";
            ++replaced;
        }
        expected.push_back({259, host, "0", "AUTH-ALPHA", now});
        ++replaced;
        if (i % 5 == 0) {
            // A remove without a method finds the other method left at 258,
            // not the entry moved to 259, nor the one at 260.
            entries.push_back({258, host, "0", "AUTH-BETA", "beta"});
            entries.push_back({260, host, "0", "AUTH-ALPHA", "other"});
            expected.push_back({260, host, "0", "AUTH-ALPHA", "other"});
            changes += "remove 258 " + host + " 0\n";
            ++removed;
        }
        if (i % 3 == 0) {
            changes += "add 258 new-" + std::to_string(i) + " 0 AUTH-ALPHA 01\n";
            ++added_count;
            if (i % 2 == 0) {
                changes += "remove 258 new-" + std::to_string(i) + " 0 AUTH-ALPHA\n";
                ++removed;
            } else {
                added.push_back({258, "new-" + std::to_string(i), "0", "AUTH-ALPHA", "\x01"});
            }
        }
    }
    expected.insert(expected.end(), added.begin(), added.end());
    kwi_test::write_file(file_, kwi_test::encode(entries));
    const bytes before = kwi_test::read_file(file_);

    // host-35 has an entry at 260 already: the first change that cannot
    // apply, with many after it in every group.
    std::string refused = changes + "set-family 259 host-35 0 AUTH-ALPHA 260\n";
    const uint64_t bad_line = static_cast<uint64_t>(std::count(refused.begin(), refused.end(), '\n'));
    for (int i = 0; i < 200; ++i)
        refused += "set-data 258 missing-" + std::to_string(i) + " 0 AUTH-ALPHA 01\n";
    const result bad = kwi(on({"batch", "-"}), refused);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("line " + std::to_string(bad_line) + ": an entry of the key with family 260"),
              std::string::npos)
        << bad.err;
    EXPECT_EQ(kwi_test::read_file(file_), before);

    const result r = kwi(on({"batch", "-"}), changes);
    ASSERT_EQ(r.status, 0) << r.err;
    const uint64_t lines = static_cast<uint64_t>(std::count(changes.begin(), changes.end(), '\n'));
    EXPECT_EQ(r.out, "changed: " + std::to_string(lines) + " changes, " + std::to_string(added_count)
                         + " added, " + std::to_string(replaced) + " replaced, " + std::to_string(removed)
                         + " removed, 0 unchanged\n");
    EXPECT_EQ(read_entries(file_), expected);
}

}  // namespace
