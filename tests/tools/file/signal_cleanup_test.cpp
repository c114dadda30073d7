// SPDX-License-Identifier: MIT
// A signal before the commit cleans up; one after it reports the change.
#include "command_fixture.h"

namespace {

// SIGINT, SIGTERM and SIGHUP during a rewrite of a large file: the fresh
// file goes, the lock and the claim go, the file is whole.
TEST_F(KwiCommand, CleansUpWhenSignalled)
{
    std::vector<entry_spec> entries;
    for (int i = 0; i < 100000; ++i)
        entries.push_back({258, "host-" + std::to_string(i), "0", "AUTH-ALPHA", std::string(24, 'd')});
    kwi_test::write_file(file_, kwi_test::encode(entries));
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        // A rewrite takes milliseconds: when one ends before it is seen,
        // it is tried again, so that the signal lands while it runs.
        bool begun = false;
        for (int attempt = 0; attempt < 20 && !begun; ++attempt) {
            running_kwi run;
            ASSERT_TRUE(run.start(on({"add", "258", "new", "0", "AUTH-ALPHA", "00"})));
            const pid_t child = run.child;
            int status = -1;
            bool ended = false;
            while (!begun && !ended) {
                begun = !kwi_test::leftover_named(dir_.path(), "authority.kwi-rewrite-").empty();
                ended = !begun && waitpid(child, &status, WNOHANG) == child;
            }
            if (begun) {
                kill(child, signal_number);
                waitpid(child, &status, 0);
                if (WIFSIGNALED(status)) {
                    EXPECT_EQ(WTERMSIG(status), signal_number);
                }
            }
            bool whole = false;
            const size_t count = read_entries(file_, &whole).size();
            EXPECT_TRUE(whole);
            EXPECT_TRUE(count == entries.size() || count == entries.size() + 1) << count;
            EXPECT_TRUE(kwi_test::leftover_named(dir_.path(), "authority.kwi-rewrite-").empty());
            EXPECT_FALSE(kwi_test::file_exists(file_ + "-l"));
            EXPECT_FALSE(kwi_test::file_exists(file_ + "-c"));
            kwi(on({"remove", "258", "new", "0"}));
        }
        EXPECT_TRUE(begun) << "no rewrite was seen running";
    }
}

// An interrupt that comes once the file is replaced ends kwi with the
// status of a change made, not of one abandoned: a script that retried on
// 130 would make the change twice.
TEST_F(KwiCommand, ReportsACommittedChangeAsMadeWhenSignalled)
{
    // Enough changes that kwi is still releasing them when the signal
    // comes; a slower build needs fewer for the same time.
    const int adds = 200000 / kwi_test::build_slowdown();
    std::string changes;
    for (int i = 0; i < adds; ++i)
        changes += "add 258 host-" + std::to_string(i) + " 0 AUTH-ALPHA 0a0b\n";
    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal_number));
        bool landed = false;
        for (int attempt = 0; attempt < 20 && !landed; ++attempt) {
            kwi_test::write_file(file_, kwi_test::encode({{258, "first", "0", "AUTH-ALPHA", "\xd1"}}));
            const ino_t before = inode_of(file_);
            running_kwi run;
            ASSERT_TRUE(run.start(on({"batch", "-"})));
            ASSERT_EQ(write(run.input, changes.data(), changes.size()), static_cast<ssize_t>(changes.size()));
            run.close_input();
            int status = -1;
            bool ended = false;
            while (!ended && inode_of(file_) == before)
                ended = waitpid(run.child, &status, WNOHANG) == run.child;
            if (ended || waitpid(run.child, &status, WNOHANG) == run.child)
                continue;  // it ended before the signal could land: again
            kill(run.child, signal_number);
            ASSERT_EQ(waitpid(run.child, &status, 0), run.child);
            landed = true;
            EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
            EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 5))
                << WEXITSTATUS(status);
            EXPECT_EQ(read_entries(file_).size(), static_cast<size_t>(adds) + 1);
            EXPECT_FALSE(kwi_test::file_exists(file_ + "-l"));
        }
        EXPECT_TRUE(landed) << "every run ended before it was signalled";
    }
}

}  // namespace
