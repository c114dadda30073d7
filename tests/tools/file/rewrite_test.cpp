// SPDX-License-Identifier: MIT
// The rewrite: its leftovers, a kill at any moment, a failed write.
#include "command_fixture.h"

namespace {

// Only files that kwi made go: a user's files beside the authority file
// stay, whatever their names, and a rewrite's file under a held lock is
// not called a leftover.
TEST_F(KwiCommand, RemovesOnlyTheLeftoversItMade)
{
    kwi_test::write_file(file_, kwi_test::encode({{258, "lab-8", "0", "AUTH-BETA", "\xd2"}}));
    const std::string users[] = {file_ + ".kwi-backup", file_ + ".kwi-notes1",
                                 file_ + ".kwi-rewrite-notes.txt", file_ + ".kwi-rewrite-a.b.c."};
    for (const std::string &own : users)
        kwi_test::write_file(own, {0x01});
    const std::string linked = file_ + ".kwi-rewrite-Linked";
    kwi_test::write_file(file_ + ".mine", {0x02});
    ASSERT_EQ(link((file_ + ".mine").c_str(), linked.c_str()), 0);
    const std::string left = file_ + ".kwi-rewrite-Zq09Xy";
    kwi_test::write_file(left, {});
    // Of the rewrite's very form, but not a regular file: kwi made neither.
    const std::string link_of_that_form = file_ + ".kwi-rewrite-Sym123";
    ASSERT_EQ(symlink((file_ + ".mine").c_str(), link_of_that_form.c_str()), 0);
    const std::string fifo_of_that_form = file_ + ".kwi-rewrite-Fifo12";
    ASSERT_EQ(mkfifo(fifo_of_that_form.c_str(), 0600), 0);
    // Another user's file of that very form is not this user's leftover
    // (only root can make one to try).
    const std::string others = file_ + ".kwi-rewrite-Other1";
    kwi_test::write_file(others, {});
    const bool others_owned = geteuid() == 0 && chown(others.c_str(), 65534, 65534) == 0;

    const result free = kwi(on({"check"}));
    EXPECT_NE(free.out.find("a killed rewrite left " + left), std::string::npos) << free.out;
    EXPECT_EQ(free.out.find("notes"), std::string::npos) << free.out;
    kwi_test::write_file(file_ + "-l", {});
    const result busy = kwi(on({"check"}));
    EXPECT_NE(busy.out.find("cannot tell whether " + left), std::string::npos) << busy.out;
    unlink((file_ + "-l").c_str());

    ASSERT_EQ(kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "d1"})).status, 0);
    EXPECT_FALSE(kwi_test::file_exists(left));
    for (const std::string &own : users)
        EXPECT_TRUE(kwi_test::file_exists(own)) << own;
    EXPECT_TRUE(kwi_test::file_exists(linked));
    EXPECT_EQ(kwi_test::file_exists(others), others_owned);
    struct stat status;
    EXPECT_EQ(lstat(link_of_that_form.c_str(), &status), 0);
    EXPECT_EQ(lstat(fifo_of_that_form.c_str(), &status), 0);
}

// Rewrites killed outright (SIGKILL) at random moments leave the old file
// or the new one, never a torn one; the next writer clears what they left.
TEST_F(KwiCommand, LeavesNoTornFileWhenKilled)
{
    std::vector<entry_spec> entries;
    for (int i = 0; i < 10000; ++i)
        entries.push_back({258, "host-" + std::to_string(i), "0", "AUTH-ALPHA", std::string(24, 'd')});
    kwi_test::write_file(file_, kwi_test::encode(entries));
    // Kill within about one rewrite's time, however fast this build runs
    // and however loaded the machine: the window starts at one timed
    // rewrite and follows what the kills find, shrinking after a rewrite
    // that finished and growing after one cut short, until both were seen.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(kwi(on({"add", "258", "timing", "0", "AUTH-ALPHA", "00"})).status, 0);
    double window_us = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count());
    entries.push_back({258, "timing", "0", "AUTH-ALPHA", std::string(1, '\0')});
    std::mt19937 random(7);
    size_t count = entries.size();
    int finished = 0, cut_short = 0;
    for (int round = 0; round < 400 && (finished < 5 || cut_short < 5); ++round) {
        SCOPED_TRACE(round);
        const pid_t child = fork();
        if (child == 0) {
            const std::string key = "new-" + std::to_string(round);
            // A killed writer leaves its lock file: --stale 0 clears it.
            const char *argv[] = {KWI_COMMAND, "--file", file_.c_str(), "add", "--stale", "0", "258",
                                  key.c_str(), "0", "AUTH-ALPHA", "0a0b", nullptr};
            execv(KWI_COMMAND, const_cast<char **>(argv));
            _exit(127);
        }
        std::uniform_real_distribution<double> delay_us(0, window_us * 3 / 2);
        usleep(static_cast<useconds_t>(delay_us(random)));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        bool whole = false;
        const size_t now = read_entries(file_, &whole).size();
        EXPECT_TRUE(whole);
        EXPECT_TRUE(now == count || now == count + 1) << now << " entries, " << count << " before";
        if (now > count) {
            ++finished;
            window_us = window_us * 0.8;
        } else {
            ++cut_short;
            window_us = window_us * 1.25 + 50;
        }
        count = now;
    }
    EXPECT_GE(finished, 5);
    EXPECT_GE(cut_short, 5);
    ASSERT_EQ(kwi(on({"add", "--stale", "0", "258", "last", "0", "AUTH-ALPHA", "00"})).status, 0);
    EXPECT_TRUE(kwi_test::leftover_named(dir_.path(), "authority.kwi-rewrite-").empty());
}

// A file system that refuses the write (a file size limit here, whose
// signal kwi ignores) leaves the original as it was.
TEST_F(KwiCommand, LeavesTheFileAloneWhenTheWriteFails)
{
    std::vector<entry_spec> entries;
    for (int i = 0; i < 2000; ++i)
        entries.push_back({258, "host-" + std::to_string(i), "0", "AUTH-ALPHA", "\xd1\xd2"});
    const bytes content = kwi_test::encode(entries);
    kwi_test::write_file(file_, content);
    const result r = kwi(on({"add", "1", "a", "b", "c", "00"}), {}, limit_files_to_4096_bytes);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("the file is unchanged"), std::string::npos) << r.err;
    EXPECT_EQ(kwi_test::read_file(file_), content);
    size_t files = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir_.path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1u);  // no temporary file, no lock file left
}

}  // namespace
