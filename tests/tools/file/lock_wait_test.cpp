// SPDX-License-Identifier: MIT
// The lock as kwi waits for it: stale companions, contention, and the
// library's own lock.
#include "command_fixture.h"

namespace {

// A lock file that a killed command left is cleared by the next writer once
// it is older than --stale; a fresh one is waited for.
TEST_F(KwiCommand, ClearsALoneLockFileOlderThanTheStaleAge)
{
    kwi_test::write_file(file_ + "-l", {});
    EXPECT_EQ(kwi(on({"add", "--timeout", "0", "1", "a", "b", "c", "00"})).status, 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    // Two seconds old is not stale when the stale age is longer.
    EXPECT_EQ(kwi(on({"add", "--timeout", "0", "--stale", "60", "1", "a", "b", "c", "00"})).status, 4);
    EXPECT_EQ(kwi(on({"add", "--timeout", "0", "--stale", "1", "1", "a", "b", "c", "00"})).status, 0);
    EXPECT_FALSE(kwi_test::file_exists(file_ + "-l"));
}

// A claim left by a killed writer that goes stale while kwi waits is
// cleared then, not waited for until the deadline.
TEST_F(KwiCommand, ClearsAClaimThatGoesStaleWhileItWaits)
{
    kwi_test::write_file(file_ + "-c", {});
    const result r = kwi(on({"add", "--timeout", "20", "--stale", "1", "258", "a", "b", "c", "00"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(kwi_test::file_exists(file_ + "-c"));
}

// Writers queue for the lock with kwi's own waits: with the defaults, every
// command of many at once goes through and no update is lost.
// Process p names the file as spellings[p % spellings.size()].
// Under memcheck every command runs some 30 times slower, so the queue
// behind the lock outlasts the default wait of 20 s: there fewer writers
// take part, each waiting as long as the run's time limit allows. The
// plain and sanitized builds run the full load with the defaults.
// Returns the number of entries the writers add.
size_t run_adds(const std::vector<std::vector<std::string>> &spellings, int processes,
                int per_process)
{
    std::vector<std::string> wait;
    if (kwi_test::slow_execution()) {
        processes = std::min(processes, 6);
        per_process = std::min(per_process, 2);
        wait = {"--timeout", std::to_string(kwi_test::run_limit_seconds() * 4 / 5)};
    }
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t child = fork();
        if (child == 0) {
            for (int i = 0; i < per_process; ++i) {
                std::vector<std::string> args = spellings[static_cast<size_t>(p) % spellings.size()];
                args.insert(args.end(), wait.begin(), wait.end());
                args.insert(args.end(), {"add", "258", "p" + std::to_string(p), std::to_string(i),
                                         "AUTH-ALPHA", "0a0b"});
                if (kwi(args).status != 0)
                    _exit(1);
            }
            _exit(0);
        }
        children.push_back(child);
    }
    int failed = 0;
    for (pid_t child : children) {
        int status = -1;
        waitpid(child, &status, 0);
        failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }
    EXPECT_EQ(failed, 0);
    return static_cast<size_t>(processes) * static_cast<size_t>(per_process);
}

TEST_F(KwiCommand, LosesNoUpdateUnderContentionWithTheDefaults)
{
    const size_t added = run_adds({on({})}, 16, 50);
    EXPECT_EQ(read_entries(file_).size(), added);
    const std::string other = dir_.file("other");
    const size_t others = run_adds({{"--file", other}}, 40, 1);
    EXPECT_EQ(read_entries(other).size(), others);
}

// One file under three names: itself, a symbolic link to it, and a path
// through a linked directory. Every name shares one lock.
TEST_F(KwiCommand, LocksOneFileOnceHoweverItIsNamed)
{
    ASSERT_EQ(mkdir(dir_.file("real").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.file("links").c_str(), 0700), 0);
    ASSERT_EQ(symlink("../real/auth", dir_.file("links/auth").c_str()), 0);
    ASSERT_EQ(symlink("real", dir_.file("alias").c_str()), 0);
    const std::string real = dir_.file("real/auth");
    kwi_test::write_file(real, kwi_test::encode({{258, "first", "0", "AUTH-ALPHA", "\xd1"}}));
    const size_t added = run_adds(
        {{"--file", real}, {"--file", dir_.file("links/auth")}, {"--file", dir_.file("alias/auth")}},
        60, 4);
    EXPECT_EQ(read_entries(real).size(), 1 + added);
    struct stat status;
    ASSERT_EQ(lstat(dir_.file("links/auth").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_TRUE(kwi_test::leftover_named(dir_.file("real"), "auth-").empty());
    EXPECT_TRUE(kwi_test::leftover_named(dir_.file("links"), "auth-").empty());
}

// Against a program that holds the lock through the library, kwi waits its
// turn; and the secret on its command line is overwritten while it waits.
TEST_F(KwiCommand, WaitsForTheLibrarysLockAndHidesItsArguments)
{
    if (kwi_test::under_valgrind())
        GTEST_SKIP() << "under valgrind, /proc shows valgrind's own copy of kwi's arguments";
    if (kwi_test::runs_emulated())
        GTEST_SKIP() << "in an emulator, /proc shows the emulator's own copy of kwi's arguments";
    ASSERT_EQ(KwiLockAuth(file_.c_str(), 1, 0, 60), KWI_LOCK_SUCCESS);
    running_kwi run;
    ASSERT_TRUE(run.start(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "5ec12e75ec12e7"})));
    const pid_t child = run.child;
    // kwi waits with its claim made, after its arguments are hidden: poll
    // for the claim rather than guess how long kwi takes to start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!kwi_test::file_exists(file_ + "-c") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(kwi_test::file_exists(file_ + "-c")) << "kwi never started to wait";
    std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
    const std::string seen((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_NE(seen.find("AUTH-ALPHA"), std::string::npos);
    EXPECT_EQ(seen.find("5ec12e7"), std::string::npos);
    // No core dump may hold the secret.
    std::ifstream limits("/proc/" + std::to_string(child) + "/limits");
    const std::string limit_text((std::istreambuf_iterator<char>(limits)), std::istreambuf_iterator<char>());
    EXPECT_NE(limit_text.find("Max core file size        0                    0"), std::string::npos)
        << limit_text;
    EXPECT_EQ(KwiUnlockAuth(file_.c_str()), 1);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << drain(run.errors);
    EXPECT_EQ(read_entries(file_).size(), 1u);
}

}  // namespace
