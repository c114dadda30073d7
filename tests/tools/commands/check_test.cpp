// SPDX-License-Identifier: MIT
// kwi check: damage, duplicates, permissions and leftovers.
#include "command_fixture.h"

namespace {

// One file is first given every kind of trouble at once, so a single run must report them all;
// then each cause is removed and the same command must exit with 0.
TEST_F(KwiCommand, ChecksDamageDuplicatesPermissionsAndLeftovers)
{
    // The same entry written twice gives the duplicate key, reported by position as entries 0 and
    // 1.
    const entry_spec e = {258, "lab-7", "0", "AUTH-ALPHA", "\xd1"};
    kwi_test::write_file(file_, kwi_test::encode({e, e}));
    chmod(file_.c_str(), 0666);
    chmod(dir_.path().c_str(), 0777);
    kwi_test::write_file(file_ + ".kwi-rewrite-Ab12Cd", {});
    kwi_test::write_file(file_ + "-c", {});
    kwi_test::write_file(dir_.file(".fuse_hidden0000000300000001"), {});
    // With a limit of 0 seconds, the claim file made a moment ago already counts as stale.
    const result r = kwi(on({"check", "--stale", "0"}));
    EXPECT_EQ(r.status, 1);
    // The claim's age is not asserted: a slow run may cross a second.
    const std::vector<std::string> problems = {
        "2 entries", "entries 0 and 1 have the same key", "readable by group or others",
        "writable by group or others", "is writable by group or others and not sticky",
        "a killed rewrite left ", "a stale file " + file_ + "-c (",
        dir_.file(".fuse_hidden0000000300000001") + " may be an old copy"};
    for (const std::string &problem : problems) {
        EXPECT_NE(r.out.find(problem), std::string::npos) << problem << "\n" << r.out;
    }
    const result json = kwi(on({"check", "--json"}));
    EXPECT_NE(json.out.find("\"entries\":2,\"mode\":\"0666\",\"clean\":false,\"problems\":["),
              std::string::npos)
        << json.out;

    // Mode 01777 still lets group and others write, so only the sticky bit keeps the directory out
    // of the report.
    chmod(dir_.path().c_str(), 01777);  // sticky: others cannot replace the file
    unlink((file_ + ".kwi-rewrite-Ab12Cd").c_str());
    unlink((file_ + "-c").c_str());
    unlink(dir_.file(".fuse_hidden0000000300000001").c_str());
    kwi_test::write_file(file_, kwi_test::encode({e}));
    chmod(file_.c_str(), 0600);
    const result clean = kwi(on({"check"}));
    EXPECT_EQ(clean.status, 0) << clean.out;
    EXPECT_NE(clean.out.find("clean"), std::string::npos);
    chmod(dir_.path().c_str(), 0700);
}

// The group's bits count as much as others': each bit alone is reported.
TEST_F(KwiCommand, ChecksWhatTheGroupAloneMayDo)
{
    kwi_test::write_file(file_, kwi_test::encode({{258, "lab-7", "0", "AUTH-ALPHA", "\xd1"}}));
    const std::string file_read = "the file is readable by group or others";
    // "the file" must stay in this text: the directory's message also holds "is writable by group
    // or others", and a shorter text would match it in the 0770 case.
    const std::string file_write = "the file is writable by group or others";
    const std::string dir_write = "is writable by group or others and not sticky";
    // `reported` is the exact set of problems for the two modes; an empty one means exit status 0.
    // Mode 01770 is writable but sticky, and 0750 lets the group only read and enter the
    // directory, so neither is reported.
    const struct {
        mode_t file, dir;
        std::vector<std::string> reported;
    } cases[] = {
        {0600, 0700, {}},
        {0640, 0700, {file_read}},
        {0620, 0700, {file_write}},
        {0604, 0700, {file_read}},
        {0602, 0700, {file_write}},
        {0600, 0770, {dir_write}},
        {0600, 0707, {dir_write}},
        {0600, 01770, {}},
        {0600, 0750, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "file 0" << c.file << ", directory 0" << c.dir);
        chmod(file_.c_str(), c.file);
        chmod(dir_.path().c_str(), c.dir);
        const result r = kwi(on({"check"}));
        EXPECT_EQ(r.status, c.reported.empty() ? 0 : 1) << r.out;
        // All three texts are looked for in each case, so a surplus report fails too: file 0620
        // must give file_write, but neither file_read nor dir_write.
        for (const std::string &problem : {file_read, file_write, dir_write}) {
            const bool expected = std::find(c.reported.begin(), c.reported.end(), problem) != c.reported.end();
            EXPECT_EQ(r.out.find(problem) != std::string::npos, expected) << problem << "\n" << r.out;
        }
    }
    chmod(dir_.path().c_str(), 0700);
}

}  // namespace
