// SPDX-License-Identifier: MIT
// kwi filter: the whole file through a command, under a lock kept fresh,
// the command ended with kwi.
#include "scripting_fixture.h"

namespace {

// The family-to-wild edit of every entry is one line of shell, done under
// the lock in one rewrite; a filter that fails or writes what is not an
// entry changes nothing.
TEST_F(Scripting, PassesTheWholeFileThroughAFilterUnderTheLock)
{
    std::vector<entry_spec> entries;
    for (int i = 0; i < 50; ++i)
        entries.push_back({static_cast<uint16_t>(258 + i % 3), "host-" + std::to_string(i), "0",
                           "AUTH-ALPHA", std::string(1, static_cast<char>(i))});
    kwi_test::write_file(file_, kwi_test::encode(entries));
    const result same = kwi(on({"filter", "cat"}));
    ASSERT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "unchanged: 50 entries before, 50 entries after\n");

    const std::string lock_file = file_ + "-l";
    const result wild = kwi(on({"filter", "test -e '" + lock_file + "' && sed 's/^[0-9]* /65535 /'"}));
    ASSERT_EQ(wild.status, 0) << wild.err;
    EXPECT_EQ(wild.out, "changed: 50 entries before, 50 entries after\n");
    for (entry_spec &e : entries)
        e.family = 65535;
    EXPECT_EQ(read_entries(file_), entries);
    EXPECT_FALSE(kwi_test::file_exists(lock_file));

    const bytes before = kwi_test::read_file(file_);
    const struct {
        const char *command;
        int status;
        const char *message;
    } failing[] = {
        {"cat; exit 4", 3, "the filter exited with status 4; the file is unchanged"},
        {"echo 258 a 0", 3, "the filter's output, line 1: an entry is FAMILY ADDRESS SELECTOR METHOD DATA"},
        {"kill -9 $$", 3, "the filter exited with status 137"},
        // Output that does not prove it is whole: a pipeline whose first
        // command is a typo, a command that writes nothing, or stops early.
        {"sedd 's/^258 /65535 /' | sort", 3, "has no line \"# kwi text\""},
        {"true", 3, "has no line \"# kwi text\""},
        {"cat >/dev/null", 3, "has no line \"# kwi text\""},
        {"sed 1d", 3, "has no line \"# kwi text\""},
        {"head -3", 3, "has no line \"# kwi end\""},
        {"cat; printf '258 cut 0 AUTH-ALPHA c0'", 3, "the last line has no line break"},
        {"grep -v AUTH-ALPHA", 3, "holds no entry; the file is unchanged (--allow-empty"},
    };
    for (const auto &c : failing) {
        SCOPED_TRACE(c.command);
        const result bad = kwi(on({"filter", c.command}));
        EXPECT_EQ(bad.status, c.status);
        EXPECT_NE(bad.err.find(c.message), std::string::npos) << bad.err;
        EXPECT_EQ(kwi_test::read_file(file_), before);
        EXPECT_EQ(kwi_test::leftover_named(dir_.path(), "authority").size(), 1u);
    }
    // The header and end lines may move, as sort moves them; and a filter
    // that leaves nothing empties the file when asked to.
    const result sorted = kwi(on({"filter", "sed 's/^65535 /259 /' | sort"}));
    ASSERT_EQ(sorted.status, 0) << sorted.err;
    EXPECT_EQ(read_entries(file_).size(), 50u);
    const result emptied = kwi(on({"filter", "--allow-empty", "grep -v AUTH-ALPHA"}));
    ASSERT_EQ(emptied.status, 0) << emptied.err;
    EXPECT_EQ(emptied.out, "changed: 50 entries before, 0 entries after\n");
    EXPECT_TRUE(read_entries(file_).empty());
}

// A live holder keeps its lock however long it takes: a writer that judges
// locks stale after two seconds waits for a filter of four; and a holder
// whose lock was taken over anyway changes nothing, says so, and leaves
// the new holder's lock file alone.
TEST_F(Scripting, KeepsItsLockWhileItLives)
{
    kwi_test::write_file(file_, kwi_test::encode({{258, "lab-7", "0", "AUTH-ALPHA", "\x01"}}));
    kwi_test::running_kwi slow;
    ASSERT_TRUE(slow.start(on({"filter", "sleep 4; sed 's/^258 /259 /'"})));
    slow.close_input();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!kwi_test::file_exists(file_ + "-l") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const result late = kwi(on({"--stale", "2", "--timeout", "60", "add", "300", "late", "0", "AUTH-ALPHA", "02"}));
    EXPECT_EQ(late.status, 0) << late.err;
    int status = -1;
    waitpid(slow.child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kwi_test::drain(slow.errors);
    const std::vector<entry_spec> both = {{259, "lab-7", "0", "AUTH-ALPHA", "\x01"},
                                          {300, "late", "0", "AUTH-ALPHA", "\x02"}};
    EXPECT_EQ(read_entries(file_), both);

    const bytes before = kwi_test::read_file(file_);
    const std::string lock_file = file_ + "-l";
    // As a writer takes a lock it judged stale: its claim, made while the
    // old lock file was there, moved into the lock file's place.
    const std::string claim = file_ + "-c";
    const result taken = kwi(on({"filter", "echo other > '" + claim + "'; mv '" + claim + "' '" + lock_file
                                               + "'; sed 's/^259 /260 /'"}));
    EXPECT_EQ(taken.status, 4);
    EXPECT_NE(taken.err.find(lock_file + ": the lock was taken over while kwi held it"), std::string::npos)
        << taken.err;
    EXPECT_EQ(kwi_test::read_file(file_), before);
    EXPECT_EQ(kwi_test::read_file(lock_file), (bytes{'o', 't', 'h', 'e', 'r', '\n'}));
}

// The processes whose command line holds `marker`. A process may end while
// it is looked at: its line then reads short or not at all.
int processes_marked(const std::string &marker)
{
    int found = 0;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const int fd = open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            found += kwi_test::drain(fd).find(marker) != std::string::npos ? 1 : 0;
    }
    return found;
}

// A filter's command, and all it started, end with kwi: when kwi is
// interrupted, and when kwi gives up on it, instead of running on with the
// secrets on its standard input.
TEST_F(Scripting, EndsTheFiltersCommandWithItself)
{
    kwi_test::write_file(file_, kwi_test::encode({{258, "lab-7", "0", "AUTH-ALPHA", "\x01"}}));
    // A sleep of a name of its own, so that each process can be found: kwi
    // and the shell (the name is in their arguments), and the sleeps in the
    // background and in the foreground.
    const std::string marker = dir_.file("filter-marker-sleep");
    std::filesystem::copy_file("/bin/sleep", marker);
    const std::string slow = "'" + marker + "' 30 & '" + marker + "' 30; cat";
    // 0: kwi refuses the command's first line and gives up on it at once.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, 0}) {
        SCOPED_TRACE(signal_number);
        kwi_test::running_kwi run;
        ASSERT_TRUE(run.start(on({"filter", signal_number ? slow : "echo not-an-entry; " + slow})));
        run.close_input();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (signal_number != 0 && processes_marked(marker) < 4 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (signal_number != 0) {
            ASSERT_EQ(processes_marked(marker), 4) << "the filter never started";
            kill(run.child, signal_number);
        }
        const auto began = std::chrono::steady_clock::now();
        int status = -1;
        waitpid(run.child, &status, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(processes_marked(marker), 0);
        EXPECT_FALSE(kwi_test::file_exists(file_ + "-l"));
    }
    // A command that leaves a process running behind it: it goes too.
    const result left = kwi(on({"filter", "'" + marker + "' 30 >/dev/null & cat"}));
    EXPECT_EQ(left.status, 0) << left.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(processes_marked(marker), 0);
}

}  // namespace
