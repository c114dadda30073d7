// SPDX-License-Identifier: MIT
// Entries that no lookup returns: add warns, check names them.
#include "scripting_fixture.h"

namespace {

// An entry that an earlier one hides from every lookup: add warns, or puts
// it first when asked; check names both.
TEST_F(Scripting, TellsOfEntriesThatNoLookupReturns)
{
    // The wild entry lands first in the file as entry 0, with an empty address and selector, so it
    // answers for the narrower key added next.
    ASSERT_EQ(kwi(on({"add", "wild", "", "", "AUTH-GAMMA", "0303"})).status, 0);
    // Being hidden is no failure of add: the status stays 0 and only the error output tells of it.
    const result hidden = kwi(on({"add", "258", "lab-7", "0", "AUTH-GAMMA", "0505"}));
    EXPECT_EQ(hidden.status, 0);
    EXPECT_NE(hidden.err.find("warning: entry 0 (65535 (wild) \"\" \"\" \"AUTH-GAMMA\") comes before this "
                              "one and answers every lookup that it could"),
              std::string::npos)
        << hidden.err;
    // Order decides, not closeness of match: the exact entry is in the file, yet the wild one
    // before it is returned.
    EXPECT_NE(kwi(on({"find", "258", "lab-7", "0", "AUTH-GAMMA"})).out.find("family 65535"), std::string::npos);
    const result check = kwi(on({"check", "--json"}));
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find("{\"code\":\"shadowed\",\"text\":\"entry 1 is never used: entry 0 comes first"),
              std::string::npos)
        << check.out;
    // Ignored is not hidden: the problem is still listed, marked so.
    const result ignored = kwi(on({"check", "--ignore", "shadowed"}));
    EXPECT_EQ(ignored.status, 0);
    EXPECT_NE(ignored.out.find("ignored [shadowed]: entry 1 is never used"), std::string::npos)
        << ignored.out;
    // A misspelt code must end in status 2, or a script would believe that it had silenced a
    // problem.
    const result unknown = kwi(on({"check", "--ignore", "shadows"}));
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("\"shadows\" is no problem code of check"), std::string::npos);

    const result first = kwi(on({"add", "--first", "258", "lab-7", "0", "AUTH-GAMMA", "0505"}));
    EXPECT_EQ(first.err, "");
    EXPECT_NE(kwi(on({"find", "258", "lab-7", "0", "AUTH-GAMMA"})).out.find("family 258"), std::string::npos);
    // The same key was added behind the wild entry before, so status 0 also shows that no shadowed
    // or duplicate copy of it is left to report.
    EXPECT_EQ(kwi(on({"check"})).status, 0);

    // Neither another method nor a narrower selector hides an entry.
    const struct {
        // Fields run family, address, selector, method name, data. A wild family (65535) covers
        // whatever address either entry holds, so "z" hides "a"; an empty selector covers "0", but
        // "0" does not cover an empty one.
        entry_spec earlier, later;
        bool hidden;
    } cases[] = {
        {{65535, "", "", "M", "1"}, {258, "a", "0", "M", "2"}, true},
        {{65535, "", "", "M", "1"}, {258, "a", "0", "N", "2"}, false},
        {{258, "a", "0", "M", "1"}, {258, "a", "", "M", "2"}, false},
        {{258, "a", "", "M", "1"}, {258, "a", "0", "M", "2"}, true},
        {{258, "a", "0", "M", "1"}, {258, "b", "0", "M", "2"}, false},
        {{258, "a", "0", "M", "1"}, {65535, "a", "0", "M", "2"}, false},
        {{65535, "z", "0", "M", "1"}, {65535, "a", "0", "M", "2"}, true},
        {{259, "a", "0", "M", "1"}, {258, "a", "0", "M", "2"}, false},
    };
    // Passes each field as hex, so that empty and one-byte values reach the command unchanged.
    const auto hex = [](const std::string &bytes) { return "hex:" + kwi_test::hex_text(bytes); };
    for (const auto &c : cases) {
        // Each case starts from a fresh file: the other method's entry is 0 and the earlier entry
        // is 1, the number the warning must give.
        SCOPED_TRACE(testing::Message() << c.earlier << " before " << c.later);
        // After an entry of another method, which add copies unread: the
        // warning still counts it.
        kwi_test::write_file(file_, kwi_test::encode({{258, "a", "0", "OTHER", "9"}, c.earlier}));
        const entry_spec &l = c.later;
        // The data argument is bare hex digits, so substr(4) cuts off the "hex:" prefix: data "2"
        // becomes "hex:32", then "32".
        const result added = kwi(on({"add", std::to_string(l.family), hex(l.address), hex(l.selector),
                                     l.name, hex(l.data).substr(4)}));
        EXPECT_EQ(added.err.find("warning: entry 1 (") != std::string::npos, c.hidden) << added.err;
        // Together with the line before, this rules out a warning that names another entry, and
        // any warning at all where nothing is hidden.
        EXPECT_EQ(added.err.find("warning") != std::string::npos, c.hidden) << added.err;
        EXPECT_EQ(kwi(on({"check"})).out.find("[shadowed]") != std::string::npos, c.hidden);
    }
}

// In a whole file, check names for each entry the earliest that hides it.
TEST_F(Scripting, NamesTheEarliestEntryThatHidesEach)
{
    // Entries count from 0. Entry 1, wild with an empty selector, covers every later "M" entry,
    // yet entry 2 must be laid to entry 0, which has its very key and comes earlier. Entry 8 is
    // wild, so entry 6, bound to address "a", does not hide it.
    kwi_test::write_file(file_, kwi_test::encode({
                                    {258, "a", "0", "M", "1"},
                                    {65535, "x", "", "M", "2"},
                                    {258, "a", "0", "M", "3"},
                                    {258, "b", "1", "M", "4"},
                                    {65535, "y", "5", "M", "5"},
                                    {65535, "x", "", "M", "6"},
                                    {258, "a", "", "N", "7"},
                                    {258, "a", "7", "N", "8"},
                                    {65535, "z", "7", "N", "9"},
                                    {65535, "", "9", "P", "10"},
                                    {258, "c", "9", "P", "11"},
                                }));
    // An ignored problem is printed as "ignored [", which the search for "problem [" below passes
    // over.
    const result check = kwi(on({"check", "--ignore", "readable"}));
    EXPECT_EQ(check.status, 1);
    std::string found;
    // Stepping one past each match lets the next search find a later line instead of the same one.
    for (size_t at = 0; (at = check.out.find("problem [", at)) != std::string::npos; ++at)
        found += check.out.substr(at, check.out.find('\n', at) - at) + "\n";
    // Comparing the whole text also fixes the order, by the later entry's number, and proves that
    // entries 6, 8 and 9 are not reported.
    EXPECT_EQ(found,
              "problem [duplicate-key]: entries 0 and 2 have the same key\n"
              "problem [shadowed]: entry 3 is never used: entry 1 comes first and answers every lookup it could\n"
              "problem [shadowed]: entry 4 is never used: entry 1 comes first and answers every lookup it could\n"
              "problem [duplicate-key]: entries 1 and 5 have the same key\n"
              "problem [shadowed]: entry 7 is never used: entry 6 comes first and answers every lookup it could\n"
              "problem [shadowed]: entry 10 is never used: entry 9 comes first and answers every lookup it could\n");
}

}  // namespace
