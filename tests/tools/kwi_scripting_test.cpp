// SPDX-License-Identifier: MIT
// kwi as scripts and administrators use it: the text form and JSON that
// read back exactly, changes that are idempotent or all-or-nothing, the
// whole file through a filter, shadowed entries, and JSON reports.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kwi_runner.h"

namespace {

using kwi_test::bytes;
using kwi_test::entry_spec;
using kwi_test::kwi;
using kwi_test::read_entries;
using kwi_test::inode_of;
using kwi_test::result;

std::string every_byte()
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    return all;
}

// Strings that a careless text form would take for something else.
std::vector<entry_spec> awkward_entries()
{
    const std::string longest(65535, 'x');
    return {
        {258, every_byte(), every_byte(), every_byte(), every_byte()},
        {0, "", "", "", ""},
        {65535, "", "", "AUTH-GAMMA", "\x03"},
        {258, "hex:41", "\"\"", "a b", "\x01"},
        {259, "#lab", "0\t1", "AUTH-ALPHA\r", "\x02"},
        {260, "caf\xc3\xa9", "\xe9", "\xc2\x85", std::string(1, '\0')},
        {261, "-", "\\", "hex:", "\x04"},
        {262, longest, std::string(65535, '\xff'), longest, std::string(65535, '\0')},
    };
}

class Scripting : public testing::Test {
protected:
    std::vector<std::string> on(std::vector<std::string> args, const std::string &file) const
    {
        args.insert(args.begin(), {"--file", file});
        return args;
    }
    std::vector<std::string> on(std::vector<std::string> args) const { return on(std::move(args), file_); }

    kwi_test::temp_dir dir_;
    std::string file_ = dir_.file("authority");
};

// Every byte value in every field, the empty strings and the longest ones
// go out as text or JSON and come back byte for byte, whatever the locale.
TEST_F(Scripting, RoundTripsEveryEntryThroughTextAndJson)
{
    const bytes original = kwi_test::encode(awkward_entries());
    kwi_test::write_file(file_, original);
    void (*const locales[])() = {[] { setenv("LC_ALL", "C", 1); },
                                 [] { setenv("LC_ALL", "C.UTF-8", 1); }};
    const struct {
        const char *name;
        std::vector<std::string> out;
    } forms[] = {
        {"text", {"export", "--format", "text"}},
        {"json", {"export", "--format", "json"}},
        {"list", {"list", "--json", "--reveal"}},
    };
    for (void (*locale)() : locales) {
        for (const auto &form : forms) {
            SCOPED_TRACE(form.name);
            const result out = kwi(on(form.out), {}, locale);
            ASSERT_EQ(out.status, 0) << out.err;
            const std::string copy = dir_.file(std::string("copy-") + form.name);
            unlink(copy.c_str());
            const result in = kwi(on({"import", "--empty-data", "-"}, copy), out.out, locale);
            ASSERT_EQ(in.status, 0) << in.err;
            EXPECT_EQ(kwi_test::read_file(copy), original);
        }
    }
}

TEST_F(Scripting, ReadsTheTextFormAsWrittenByHand)
{
    const std::string lines = "# written by hand\n"
                              "\n"
                              "258  lab-7\t0 AUTH-ALPHA 0102\r\n"
                              "wild \"\" \"\" hex:415554482d42455441 hex:0A0B\n"
                              "258 lab-8 0 AUTH-ALPHA \"\"\n";
    const result r = kwi(on({"import", "--format", "text", "--empty-data", "-"}), lines);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<entry_spec> expected = {{258, "lab-7", "0", "AUTH-ALPHA", "\x01\x02"},
                                              {65535, "", "", "AUTH-BETA", "\x0a\x0b"},
                                              {258, "lab-8", "0", "AUTH-ALPHA", ""}};
    EXPECT_EQ(read_entries(file_), expected);

    // JSON by hand: members in any order, others skipped whatever they hold,
    // the text fields read as arguments are, every escape.
    const std::string json =
        "[{\"data\":\"0A0b\",\"note\":{\"a\":[1,-2.5e3,true,null,\"x\"],\"b\":{}},\"family\":7,"
        "\"address\":\"caf\\u00e9\\ud83d\\ude00\\/\\b\\f\\n\\r\\t\",\"selector\":\"hex:00ff\","
        "\"method\":\"M\\\"\\\\\"} ,\n {\"family\":8,\"address\":\"\",\"selector\":\"\",\"method\":\"N\","
        "\"method_hex\":\"4e4e\",\"data\":\"\",\"tags\":[]}]";
    const std::string other = dir_.file("from-json");
    const result from_json = kwi(on({"import", "--empty-data", "-"}, other), json);
    ASSERT_EQ(from_json.status, 0) << from_json.err;
    const std::vector<entry_spec> expected_json = {
        {7, "caf\xc3\xa9\xf0\x9f\x98\x80/\b\f\n\r\t", std::string("\x00\xff", 2), "M\"\\", "\x0a\x0b"},
        {8, "", "", "NN", ""}};
    EXPECT_EQ(read_entries(other), expected_json);

    const struct {
        const char *input;
        const char *format;
        const char *message;
    } refused[] = {
        {"258 lab-7 0 AUTH-ALPHA\n", "text", "line 1: an entry is FAMILY ADDRESS SELECTOR METHOD DATA, not 4"},
        {"# kwi text\n258 a 0 M 01\n70000 a 0 M 01\n", "text", "line 3: FAMILY must be 0-65535"},
        {"258 a 0 M 0g\n", "text", "line 1: DATA holds a character that is not a hex digit"},
        {"258 hex:4 0 M 01\n", "text", "line 1: ADDRESS has an odd number of hex digits"},
        {"[{\"family\":258,\"address\":\"a\",\"selector\":\"0\",\"method\":\"M\",\"data_length\":1}]",
         "json", "an entry without its data: list the file with --reveal"},
        {"[{\"family\":258,\"address\":\"a\"", "json", "byte 28: '}' expected"},
        {"[] extra", "json", "more follows the entries"},
        {"{\"family\":258,\"address\":\"\\ud800\"}", "json", "a lone surrogate"},
        {"{\"family\":70000}", "json", "the number is above 65535"},
        {"{\"family\":1.0}", "json", "a whole number expected, without a fraction or an exponent"},
        {"{\"family\":1e400}", "json", "a whole number expected, without a fraction or an exponent"},
        {"{\"family\":258,\"address\":\"\\q\"}", "json", "an unknown escape"},
        {"{\"family\":258,\"selector\":\"0\",\"method\":\"M\",\"data\":\"01\"}", "json",
         "an entry without its address"},
        {"{\"data\":\"01\"}", "json", "an entry without a family"},
        // A producer that died mid-line, or CR alone for line ends.
        {"# kwi text\n258 a 0 M c0ffee\n258 b 0 M c0", "text", "the last line has no line break"},
        {"# kwi text\r258 a 0 M 01\r258 b 0 M 02\r\n", "text", "a carriage return inside a line"},
        // No data, or data that its stated length contradicts.
        {"# kwi text\n258 a 0 M \"\"\n", "text", "entry 0 has no data"},
        {"[{\"family\":1,\"address\":\"a\",\"selector\":\"0\",\"method\":\"M\",\"data\":\"\"}]", "json",
         "entry 0 has no data"},
        {"[{\"family\":1,\"address\":\"a\",\"selector\":\"0\",\"method\":\"M\",\"data\":\"\",\"data_length\":16}]",
         "json", "data_length (16) is not the length of its data (0)"},
    };
    const bytes before = kwi_test::read_file(file_);
    for (const auto &c : refused) {
        SCOPED_TRACE(c.input);
        for (const char *format : {c.format, "automatic"}) {
            if (std::string(format) == "automatic" && std::string(c.format) == "text")
                continue;  // without its header, text is taken for the file format
            std::vector<std::string> args = {"import", "-"};
            if (std::string(format) != "automatic")
                args.insert(args.end(), {"--format", format});
            const result bad = kwi(on(args), c.input);
            EXPECT_EQ(bad.status, 2);
            EXPECT_NE(bad.err.find(c.message), std::string::npos) << bad.err;
        }
    }
    EXPECT_EQ(kwi_test::read_file(file_), before);
}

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

// An entry that an earlier one hides from every lookup: add warns, or puts
// it first when asked; check names both.
TEST_F(Scripting, TellsOfEntriesThatNoLookupReturns)
{
    ASSERT_EQ(kwi(on({"add", "wild", "", "", "AUTH-GAMMA", "0303"})).status, 0);
    const result hidden = kwi(on({"add", "258", "lab-7", "0", "AUTH-GAMMA", "0505"}));
    EXPECT_EQ(hidden.status, 0);
    EXPECT_NE(hidden.err.find("warning: entry 0 (65535 (wild) \"\" \"\" \"AUTH-GAMMA\") comes before this "
                              "one and answers every lookup that it could"),
              std::string::npos)
        << hidden.err;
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
    const result unknown = kwi(on({"check", "--ignore", "shadows"}));
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("\"shadows\" is no problem code of check"), std::string::npos);

    const result first = kwi(on({"add", "--first", "258", "lab-7", "0", "AUTH-GAMMA", "0505"}));
    EXPECT_EQ(first.err, "");
    EXPECT_NE(kwi(on({"find", "258", "lab-7", "0", "AUTH-GAMMA"})).out.find("family 258"), std::string::npos);
    EXPECT_EQ(kwi(on({"check"})).status, 0);

    // Neither another method nor a narrower selector hides an entry.
    const struct {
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
    const auto hex = [](const std::string &bytes) { return "hex:" + kwi_test::hex_text(bytes); };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.earlier << " before " << c.later);
        kwi_test::write_file(file_, kwi_test::encode({c.earlier}));
        const entry_spec &l = c.later;
        const result added = kwi(on({"add", std::to_string(l.family), hex(l.address), hex(l.selector),
                                     l.name, hex(l.data).substr(4)}));
        EXPECT_EQ(added.err.find("warning") != std::string::npos, c.hidden) << added.err;
        EXPECT_EQ(kwi(on({"check"})).out.find("[shadowed]") != std::string::npos, c.hidden);
    }
}

// In a whole file, check names for each entry the earliest that hides it.
TEST_F(Scripting, NamesTheEarliestEntryThatHidesEach)
{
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
                                }));
    const result check = kwi(on({"check", "--ignore", "readable"}));
    EXPECT_EQ(check.status, 1);
    std::string found;
    for (size_t at = 0; (at = check.out.find("problem [", at)) != std::string::npos; ++at)
        found += check.out.substr(at, check.out.find('\n', at) - at) + "\n";
    EXPECT_EQ(found,
              "problem [duplicate-key]: entries 0 and 2 have the same key\n"
              "problem [shadowed]: entry 3 is never used: entry 1 comes first and answers every lookup it could\n"
              "problem [shadowed]: entry 4 is never used: entry 1 comes first and answers every lookup it could\n"
              "problem [duplicate-key]: entries 1 and 5 have the same key\n"
              "problem [shadowed]: entry 7 is never used: entry 6 comes first and answers every lookup it could\n");
}

// What a script meets on a damaged or missing file, and on a selection.
TEST_F(Scripting, ExportsNothingUntilTheWholeSelectionIsRead)
{
    bytes damaged = kwi_test::encode({{258, "lab-7", "0", "AUTH-ALPHA", "\x01"},
                                      {258, "lab-7", "0", "AUTH-BETA", "\x02"}});
    damaged.insert(damaged.end(), {0x01, 0x02, 0x00});
    kwi_test::write_file(file_, damaged);
    const result refused = kwi(on({"export"}));
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(refused.out, "");
    const result forced = kwi(on({"export", "--force", "258", "lab-7", "0", "AUTH-BETA"}));
    EXPECT_EQ(forced.status, 0);
    const bytes beta = kwi_test::encode({{258, "lab-7", "0", "AUTH-BETA", "\x02"}});
    EXPECT_EQ(forced.out, std::string(beta.begin(), beta.end()));
    const result none = kwi(on({"export", "--force", "258", "lab-9", "0"}));
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("exported 0 entries"), std::string::npos);
    // The lookup stopped at the damage: find says so.
    const result find = kwi(on({"find", "258", "lab-7", "0", "AUTH-GAMMA"}));
    EXPECT_EQ(find.status, 1);
    EXPECT_NE(find.err.find("the lookup saw none of what lies past it"), std::string::npos) << find.err;
    EXPECT_EQ(kwi(on({"find", "258", "lab-7", "0", "AUTH-ALPHA"})).err, "");
}

TEST_F(Scripting, ReportsInJsonFromEveryCommand)
{
    const struct {
        std::vector<std::string> args;
        std::string input;
        const char *starts;
    } cases[] = {
        {{"path"}, "", "{\"path\":"},
        {{"add", "--random", "4", "--reveal", "258", "a", "0", "AUTH-ALPHA"}, "", "{\"result\":\"added\",\"changed\":true,"},
        {{"add", "258", "b", "0", "AUTH-ALPHA", "--data-file", "-"}, "\x01\x02", "{\"result\":\"added\","},
        {{"remove", "258", "b", "0"}, "", "{\"changed\":true,\"removed\":1}"},
        {{"import", "--format", "text", "-"}, "258 c 0 AUTH-ALPHA 01\n", "{\"changed\":true,\"format\":\"text\","},
        {{"batch", "-"}, "remove 258 c 0\n", "{\"changed\":true,\"changes\":1,"},
        {{"filter", "cat"}, "", "{\"changed\":false,\"entries_before\":1,\"entries_after\":1}"},
        {{"export", "-o", dir_.file("exported")}, "", "{\"exported\":1,\"output\":\""},
        {{"unlock"}, "", "{\"changed\":false,\"lock\":{"},
        {{"lock-status"}, "", "{\"state\":\"free\","},
        {{"check"}, "", "{\"path\":"},
        {{"find", "258", "a", "0"}, "", "{\"family\":258,\"address\":\"a\","},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = on(c.args);
        args.push_back("--json");
        const result r = kwi(args, c.input);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << r.out;
        EXPECT_EQ(r.out.back(), '\n');
    }
    // The secret of a random add is in its report, and nowhere else.
    const result random = kwi(on({"add", "--random", "8", "--reveal", "--json", "258", "r", "0", "AUTH-ALPHA"}));
    const std::string data = read_entries(file_).back().data;
    EXPECT_NE(random.out.find(",\"data\":\"" + kwi_test::hex_text(data) + "\"}"), std::string::npos)
        << random.out;
}

// What the command line refuses, and the help that a person asks for.
TEST_F(Scripting, RefusesWhatALineCannotMean)
{
    const struct {
        std::vector<std::string> args;
        const char *message;
    } refused[] = {
        {{"--file", "a", "--file", "b", "list"}, "--file is given twice"},
        {{"--version", "extra"}, "--version takes nothing else"},
        {{"add", "258", "a", "0", "", "01"}, "METHOD is empty"},
        {{"add", "258", "a", "0", "hex:", "01"}, "METHOD is empty"},
        {{"remove", "258", "a", "0", ""}, "METHOD is empty"},
        {{"find", "258", "a", "0", "AUTH-ALPHA", ""}, "METHOD is empty"},
        {{"export", "258", "a", "0", "", "-o", "x"}, "METHOD is empty"},
        {{"export", "--format", "yaml"}, "--format is binary, text or json"},
        {{"add", "--if-missing", "--first", "258", "a", "0", "M", "01"}, "give one"},
        {{"help", "add", "remove"}, "help takes one command at most"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const result r = kwi(on(c.args));
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(kwi({"help", "add"}).out, kwi({"add", "--help"}).out);
    EXPECT_EQ(kwi({"help"}).out, kwi({"--help"}).out);
    EXPECT_EQ(kwi({"help"}).status, 0);

    // METHOD in hex, as list shows a name that is not text.
    kwi_test::write_file(file_, kwi_test::encode({{258, "caf\xc3\xa9", "0", "\xff\xfe", "\x01"}}));
    EXPECT_NE(kwi(on({"list"}), {}, [] { setenv("LC_ALL", "C", 1); }).out.find("method hex:fffe"),
              std::string::npos);
    EXPECT_EQ(kwi(on({"remove", "258", "hex:636166c3a9", "0", "hex:fffe"})).out, "removed 1 entry\n");
}

// Binary data from a pipe: standard input, /dev/stdin or a process
// substitution; at most 65535 bytes, all of them kept.
TEST_F(Scripting, TakesBinaryDataFromAPipe)
{
    const std::string binary("\x00\x01\n\xff", 4);
    for (const char *source : {"-", "/dev/stdin"}) {
        SCOPED_TRACE(source);
        const result r = kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "--data-file", source}), binary);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_entries(file_)[0].data, binary);
        unlink(file_.c_str());
    }
    const result too_much = kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "--data-file", "-"}),
                                std::string(65536, 'x'));
    EXPECT_EQ(too_much.status, 3);
    EXPECT_NE(too_much.err.find("standard input: holds more than 65535 bytes"), std::string::npos);
    EXPECT_FALSE(kwi_test::file_exists(file_));
    const result longest = kwi(on({"add", "258", "lab-7", "0", "AUTH-ALPHA", "--data-file", "-"}),
                               std::string(65535, 'x'));
    EXPECT_EQ(longest.status, 0) << longest.err;
    EXPECT_EQ(read_entries(file_)[0].data.size(), 65535u);

    // A named pipe whose writer comes later is waited for, not read as empty.
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Only while a reader has it open, and not for ever.
        for (int tries = 0; tries < 500; ++tries) {
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                (void)!write(fd, binary.data(), binary.size());
                close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const result late = kwi(on({"add", "258", "lab-8", "0", "AUTH-ALPHA", "--data-file", fifo}));
    writer.join();
    EXPECT_EQ(late.status, 0) << late.err;
    EXPECT_EQ(read_entries(file_).back().data, binary);
}

}  // namespace
