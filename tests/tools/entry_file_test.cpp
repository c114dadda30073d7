// SPDX-License-Identifier: MIT
// The kwi command's entry-file unit, driven in process with the harness:
// no block it frees holds a secret byte, and every allocation that fails
// leaves the original file as it was, with no fresh file or lock beside it.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_watch.h"
#include "commands.h"
#include "entry_file.h"
#include "fake_system.h"
#include "file_status.h"
#include "fixtures.h"
#include "secret_input.h"
#include "status.h"

namespace {

using kwi_test::alloc_watch;
using kwi_test::bytes;
using kwi_test::entry_spec;

// Entries whose data stand out in any block that still holds them.
std::vector<entry_spec> secret_entries()
{
    std::vector<entry_spec> entries;
    for (int i = 0; i < 40; ++i)
        entries.push_back({258, "host-" + std::to_string(i), "0", "AUTH-ALPHA",
                           std::string(24, static_cast<char>(0xa0 + i % 16)) + std::to_string(i)});
    return entries;
}

// The same with a duplicate key at the end, which check reads entry 0 back
// to prove.
std::vector<entry_spec> secret_entries_with_a_duplicate()
{
    std::vector<entry_spec> entries = secret_entries();
    entries.push_back({258, "host-0", "0", "AUTH-ALPHA", std::string(24, '\xbf') + "dup"});
    return entries;
}

// Compared as bytes: a char above 127 is negative, an unsigned char is not.
// A block that kwi never filled may hold what this test process left in
// it before: only what kwi put there counts.
bool holds(const kwi_test::freed_block &block, const std::string &secret)
{
    return block.holds_new(bytes(secret.begin(), secret.end()));
}

class EntryFile : public testing::Test {
protected:
    // Runs kwi add in this process, the data given as hex on its command
    // line, under `watch`; returns its status, or -1 when memory ran out
    // past a guard. The command line is made before the watch is armed.
    int add(alloc_watch &watch, const std::string &hex)
    {
        return run(watch, kwi_tool::command_add, "add", {"258", "new-host", "0", "AUTH-ALPHA", hex});
    }

    // Runs kwi check the same way: 0 once it has found the duplicate key.
    int checked(alloc_watch &watch)
    {
        const int status = run(watch, kwi_tool::command_check, "check", {});
        return status == kwi_tool::status_no_match ? 0 : status;
    }

    // Runs `command` the same way, named `name`, writing to `output` if given.
    int run(alloc_watch &watch, int (*command)(const kwi_tool::options &), const char *name,
            std::vector<std::string> words, const std::optional<std::string> &output = std::nullopt,
            kwi_tool::entry_format format = kwi_tool::entry_format::automatic)
    {
        kwi_tool::options o;
        o.file = path_;
        o.format = format;
        o.timeout_seconds = 2;  // the longest any case here waits for a lock
        o.command = name;
        o.output = output;
        for (std::string &w : words)
            o.args.push_back(w.data());
        return watch.call([this, &o, command] {
            try {
                return command(o);
            } catch (const kwi_tool::command_error &e) {
                last_error_ = e.message;
                return e.status;
            } catch (const std::bad_alloc &) {
                return -1;
            }
        });
    }

    std::vector<std::string> beside() const
    {
        std::vector<std::string> names = kwi_test::leftover_named(dir_.path(), "authority");
        names.erase(std::remove(names.begin(), names.end(), "authority"), names.end());
        return names;
    }

    kwi_test::temp_dir dir_;
    std::string path_ = dir_.file("authority");
    std::string last_error_;  // the message of the last command that failed
};

// The commands that take secrets as text, each with the file it reads.
struct text_command {
    const char *name;
    int (*command)(const kwi_tool::options &);
    std::vector<std::string> words;
    std::string input;  // written to the file that words[0] names, when not empty
};

std::vector<text_command> text_commands(const std::string &dir, const std::string &added_hex)
{
    return {
        {"batch", kwi_tool::command_batch, {dir + "/changes"},
         "set-data 258 host-3 0 AUTH-ALPHA " + added_hex + "\nadd 258 new-host 0 AUTH-ALPHA "
             + added_hex + "\nremove 258 host-4 0\n"},
        {"import text", kwi_tool::command_import, {dir + "/entries.txt"},
         "# kwi text\n258 new-host 0 AUTH-ALPHA " + added_hex + "\n"},
        {"import json", kwi_tool::command_import, {dir + "/entries.json"},
         "[{\"family\":258,\"address\":\"new-host\",\"selector\":\"0\",\"method\":\"AUTH-ALPHA\","
         "\"data\":\"" + added_hex + "\"}]"},
        {"filter", kwi_tool::command_filter, {"cat"}, ""},
    };
}

TEST_F(EntryFile, NoFreedBlockHoldsASecret)
{
    const std::vector<entry_spec> entries = secret_entries_with_a_duplicate();
    // Written by a child, so that no block of this process's heap held the
    // secrets before kwi read them: a block that kwi allocates and never
    // fills could otherwise show what the test left there.
    const auto write_entries = [&] {
        ASSERT_EQ(kwi_test::run_in_child([&] { kwi_test::write_file(path_, kwi_test::encode(entries)); }),
                  0);
    };
    const std::string added = "\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8";
    // A rewrite passes entries through its window; export reads them one by
    // one through a stream and writes them to a fresh file, in each form;
    // the text commands read secrets as hex and write them as hex.
    const std::string exported = dir_.file("exported");
    struct command_case {
        std::string name;
        std::function<int(alloc_watch &)> run;
    };
    std::vector<command_case> commands = {
        {"add", [&](alloc_watch &w) { return add(w, "e1e2e3e4e5e6e7e8"); }},
        {"check", [&](alloc_watch &w) { return checked(w); }},
    };
    for (const auto format : {kwi_tool::entry_format::binary, kwi_tool::entry_format::text,
                              kwi_tool::entry_format::json})
        commands.push_back({"export", [&, format](alloc_watch &w) {
                                unlink(exported.c_str());
                                return run(w, kwi_tool::command_export, "export", {}, exported, format);
                            }});
    for (const text_command &c : text_commands(dir_.path(), kwi_test::hex_text(added))) {
        if (!c.input.empty()) {
            ASSERT_EQ(kwi_test::run_in_child([&] {
                          kwi_test::write_file(c.words[0], bytes(c.input.begin(), c.input.end()));
                      }),
                      0);
        }
        commands.push_back({c.name, [&, c](alloc_watch &w) { return run(w, c.command, c.name, c.words); }});
    }
    for (const auto &command : commands) {
        SCOPED_TRACE(command.name);
        write_entries();
        alloc_watch watch;
        ASSERT_EQ(command.run(watch), 0) << last_error_;
        for (const auto &block : watch.frees()) {
            for (const entry_spec &e : entries) {
                ASSERT_FALSE(holds(block, e.data))
                    << "a freed block of " << block.size << " bytes holds the data of " << e;
                ASSERT_FALSE(holds(block, kwi_test::hex_text(e.data)))
                    << "a freed block of " << block.size << " bytes holds the data of " << e << " in hex";
            }
            ASSERT_FALSE(holds(block, added)) << "a freed block holds the added data";
            ASSERT_FALSE(holds(block, kwi_test::hex_text(added))) << "a freed block holds the added data in hex";
        }
        // The blocks the file's bytes went through were seen: together they
        // are at least as large as the file.
        size_t freed_bytes = 0;
        for (const auto &block : watch.frees())
            freed_bytes += block.size;
        EXPECT_GE(freed_bytes, kwi_test::encode(entries).size());
    }
}

TEST_F(EntryFile, AFailedAllocationLeavesTheFileAndNothingBesideIt)
{
    KWI_REQUIRE_ALLOCATION_FAILURES();
    const bytes original = kwi_test::encode(secret_entries_with_a_duplicate());
    struct command_case {
        std::string name;
        std::function<int(alloc_watch &)> run;
    };
    std::vector<command_case> commands = {{"add", [&](alloc_watch &w) { return add(w, "d1"); }},
                                          {"check", [&](alloc_watch &w) { return checked(w); }}};
    for (const text_command &c : text_commands(dir_.path(), "d1")) {
        if (!c.input.empty())
            kwi_test::write_file(c.words[0], bytes(c.input.begin(), c.input.end()));
        commands.push_back({c.name, [&, c](alloc_watch &w) { return run(w, c.command, c.name, c.words); }});
    }
    for (const command_case &command : commands) {
        SCOPED_TRACE(command.name);
        size_t allocations = 0;
        bytes changed;
        {
            kwi_test::write_file(path_, original);
            alloc_watch count;
            ASSERT_EQ(command.run(count), 0) << last_error_;
            allocations = count.allocation_count();
            changed = kwi_test::read_file(path_);
        }
        ASSERT_GT(allocations, 0u);
        size_t failed = 0;
        for (size_t fail = 0; fail < allocations; ++fail) {
            SCOPED_TRACE(testing::Message() << "allocation " << fail << " of " << allocations);
            kwi_test::write_file(path_, original);
            int status;
            {
                alloc_watch watch(fail);
                status = command.run(watch);
            }
            ASSERT_TRUE(beside().empty()) << beside().front();
            if (status == 0) {
                ASSERT_EQ(kwi_test::read_file(path_), changed);
                continue;
            }
            ++failed;
            ASSERT_TRUE(status == kwi_tool::status_file || status == -1) << status << " " << last_error_;
            ASSERT_EQ(kwi_test::read_file(path_), original);
        }
        // A rewrite needs most of what it allocates; check also meets
        // allocations of the C library's that fail softly (a directory
        // listing it cannot open), more of them under memcheck.
        if (command.name == "check")
            EXPECT_GT(failed, 0u);
        else
            EXPECT_GT(failed, allocations / 2);
    }
}

// The library cannot tell running out of memory from a damaged tail; the
// reader can: the bytes left form a whole entry.
TEST_F(EntryFile, RunningOutOfMemoryIsNotADamagedTail)
{
    KWI_REQUIRE_ALLOCATION_FAILURES();
    kwi_test::write_file(path_, kwi_test::encode(secret_entries()));
    kwi_tool::entry_reader in = kwi_tool::entry_reader::open(path_, false);
    EXPECT_TRUE(static_cast<bool>(in.next()));
    {
        alloc_watch watch(0);
        EXPECT_FALSE(watch.call([&] { return static_cast<bool>(in.next()); }));
    }
    EXPECT_EQ(in.end().kind, kwi_tool::read_end::out_of_memory);
    try {
        in.require_whole(true);  // --force never drops a whole entry
        ADD_FAILURE() << "out of memory passed as a droppable tail";
    } catch (const kwi_tool::command_error &e) {
        EXPECT_EQ(e.status, kwi_tool::status_file);
        EXPECT_NE(e.message.find("out of memory"), std::string::npos) << e.message;
    }

    bytes damaged = kwi_test::encode(secret_entries());
    damaged.resize(damaged.size() - 3);
    kwi_test::write_file(path_, damaged);
    kwi_tool::entry_reader cut = kwi_tool::entry_reader::open(path_, false);
    while (cut.next()) {
    }
    EXPECT_EQ(cut.end().kind, kwi_tool::read_end::damaged_tail);
    EXPECT_EQ(cut.entries_read(), secret_entries().size() - 1);
    EXPECT_NO_THROW(cut.require_whole(true));
    EXPECT_THROW(cut.require_whole(false), kwi_tool::command_error);
}

// The window reader a rewrite passes entries through must see exactly what
// the library's reader sees: the same entries, encoded as they were read,
// and the same end. The files hold an entry at the longest a count allows
// and enough small ones that refills cut entries at odd places.
TEST_F(EntryFile, TheWindowReaderSeesWhatTheLibrarySees)
{
    const std::string longest(65535, '\xc3');
    std::vector<entry_spec> entries;
    for (int i = 0; i < 3000; ++i) {
        entries.push_back({258, "host-" + std::to_string(i), std::to_string(i % 7), "AUTH-ALPHA",
                           std::string(static_cast<size_t>(i % 41), '\xd5')});
        if (i == 1000)
            entries.push_back({65535, longest, longest, longest, longest});
        if (i == 2000)
            entries.push_back({0, "", "", "", ""});
    }
    const bytes whole = kwi_test::encode(entries);
    for (size_t cut : {size_t{0}, size_t{1}, size_t{9}}) {
        SCOPED_TRACE(testing::Message() << cut << " bytes cut");
        kwi_test::write_file(path_, bytes(whole.begin(), whole.end() - static_cast<long>(cut)));
        kwi_tool::entry_reader library = kwi_tool::entry_reader::open(path_, false);
        kwi_tool::entry_reader window = kwi_tool::entry_reader::open(path_, false);
        size_t seen = 0;
        while (const kwi::auth expected = library.next()) {
            const kwi_tool::in_place_entry *e = window.next_in_place();
            ASSERT_NE(e, nullptr) << "entry " << seen;
            const bytes encoded = kwi_test::encode({entries[seen]});
            ASSERT_EQ(bytes(e->encoded, e->encoded + e->encoded_size), encoded) << "entry " << seen;
            EXPECT_EQ(e->auth.family, expected.family());
            EXPECT_EQ(kwi::detail::view(e->auth.address, e->auth.address_length), expected.address());
            EXPECT_EQ(kwi::detail::view(e->auth.selector, e->auth.selector_length), expected.selector());
            EXPECT_EQ(kwi::detail::view(e->auth.name, e->auth.name_length), expected.name());
            EXPECT_EQ(kwi::detail::view(e->auth.data, e->auth.data_length), expected.data());
            ++seen;
        }
        EXPECT_EQ(window.next_in_place(), nullptr);
        EXPECT_EQ(seen, cut == 0 ? entries.size() : entries.size() - 1);
        EXPECT_EQ(window.entries_read(), library.entries_read());
        EXPECT_EQ(window.end().kind, library.end().kind);
        EXPECT_EQ(window.end().offset, library.end().offset);
        EXPECT_EQ(window.end().bytes, library.end().bytes);
    }
}

// The window is sized by the file's size when it was opened; a file that
// grew since, by an entry larger than that window, is still read whole.
TEST_F(EntryFile, TheWindowReaderReadsAFileThatGrewSinceItWasOpened)
{
    const std::vector<entry_spec> first = {{258, "host-0", "0", "AUTH-ALPHA", "\x01"}};
    const std::vector<entry_spec> added = {{258, "host-1", "0", "AUTH-ALPHA", std::string(20000, '\xd5')},
                                           {258, "host-2", "0", "AUTH-ALPHA", "\x02"}};
    kwi_test::write_file(path_, kwi_test::encode(first));
    kwi_tool::entry_reader window = kwi_tool::entry_reader::open(path_, false);
    bytes whole = kwi_test::encode(first);
    const bytes more = kwi_test::encode(added);
    whole.insert(whole.end(), more.begin(), more.end());
    FILE *out = fopen(path_.c_str(), "r+b");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(fwrite(whole.data(), 1, whole.size(), out), whole.size());
    ASSERT_EQ(fclose(out), 0);
    std::vector<size_t> sizes;
    while (const kwi_tool::in_place_entry *e = window.next_in_place())
        sizes.push_back(e->auth.data_length);
    EXPECT_EQ(sizes, (std::vector<size_t>{1, 20000, 1}));
    EXPECT_EQ(window.end().kind, kwi_tool::read_end::clean);
}

// The new contents reach the disk before they take the file's name, and the
// name reaches it after: a crash at any moment leaves the old file or the
// new one. A disk that cannot keep the new file abandons the rewrite.
TEST_F(EntryFile, SyncsTheNewFileBeforeTheRenameAndTheDirectoryAfter)
{
    const bytes original = kwi_test::encode(secret_entries());
    kwi_test::write_file(path_, original);
    {
        kwi_test::sync_watch syncs;
        alloc_watch unwatched;
        ASSERT_EQ(add(unwatched, "d1"), 0);
        const std::vector<std::string> events = syncs.events();
        // A descriptor's path is the real one.
        char *resolved = realpath(dir_.path().c_str(), nullptr);
        ASSERT_NE(resolved, nullptr);
        const std::string real_dir = resolved;
        free(resolved);
        auto find = [&](const std::string &prefix) {
            return std::find_if(events.begin(), events.end(), [&](const std::string &event) {
                return event.rfind(prefix, 0) == 0;
            });
        };
        const auto file_sync = find("fsync file " + real_dir + "/authority.kwi-rewrite-");
        const auto moved = find("rename " + path_ + ".kwi-rewrite-");
        const auto directory_sync = find("fsync directory " + real_dir);
        ASSERT_NE(file_sync, events.end()) << testing::PrintToString(events);
        ASSERT_NE(moved, events.end()) << testing::PrintToString(events);
        ASSERT_NE(directory_sync, events.end()) << testing::PrintToString(events);
        EXPECT_LT(file_sync, moved);
        EXPECT_LT(moved, directory_sync);
        EXPECT_EQ(moved->substr(moved->size() - path_.size() - 4), " to " + path_);
    }

    kwi_test::write_file(path_, original);
    kwi_test::sync_watch failing(EIO);
    alloc_watch unwatched;
    EXPECT_EQ(add(unwatched, "d1"), kwi_tool::status_file);
    EXPECT_EQ(kwi_test::read_file(path_), original);
    EXPECT_TRUE(beside().empty()) << beside().front();
    for (const std::string &event : failing.events())
        EXPECT_NE(event.rfind("rename ", 0), 0u) << event;
}

// A rename the file system refuses leaves the old file and takes the new
// one away.
TEST_F(EntryFile, AFailedRenameLeavesTheOldFile)
{
    const bytes original = kwi_test::encode(secret_entries());
    for (const int error : {EIO, EROFS, ENOSPC}) {
        SCOPED_TRACE(strerror(error));
        kwi_test::write_file(path_, original);
        kwi_test::sync_watch refusing(0, error);
        alloc_watch unwatched;
        EXPECT_EQ(add(unwatched, "d1"), kwi_tool::status_file);
        EXPECT_EQ(kwi_test::read_file(path_), original);
        EXPECT_TRUE(beside().empty()) << beside().front();
    }
}

// A client that caches a name's absence says "no such file" of a file that
// another machine made: kwi never takes it for an empty one, which a
// rewrite would put in its place without the other machine's entries.
// Where the listing names it, the open is refused; where the listing hides
// it too, the new file's placement finds it.
TEST_F(EntryFile, AFileThatACacheHidesIsNeverTakenForAnEmptyOne)
{
    const bytes original = kwi_test::encode(secret_entries());
    for (const bool listing_too : {false, true}) {
        SCOPED_TRACE(listing_too ? "hidden from the listing too" : "listed");
        kwi_test::write_file(path_, original);
        kwi_test::absence_cached hidden(path_, listing_too);
        alloc_watch unwatched;
        EXPECT_EQ(add(unwatched, "d1"), kwi_tool::status_file);
        EXPECT_NE(last_error_.find(listing_too ? "a file has its name now" : "this machine's cache hides it"),
                  std::string::npos)
            << last_error_;
        EXPECT_EQ(kwi_test::read_file(path_), original);
        EXPECT_TRUE(beside().empty()) << beside().front();
    }
}

// The lock's companions are examined as the file system has them now: a
// name whose file went since a client's cache saw it has none.
TEST(CompanionStatus, IsTheFileSystemsNotACachesOne)
{
    kwi_test::temp_dir dir;
    const std::string gone = dir.file("gone");
    kwi_test::write_file(gone, {});
    kwi_test::stale_status_cache looked({gone});
    ASSERT_EQ(unlink(gone.c_str()), 0);
    kwi_tool::os::file_status status;
    EXPECT_TRUE(kwi_tool::os::examine_name(gone.c_str(), &status));  // as the cache has it
    EXPECT_FALSE(kwi_tool::os::examine_name(gone.c_str(), &status, true));
}

// A network client may answer status from its cache: here it remembers a
// dead holder's lock file, which another machine has since broken and
// replaced by its own live one. Judged by what the cache remembers, the
// live lock would look as old as the dead one, and go.
TEST_F(EntryFile, TheWaitJudgesTheLockByTheFileSystemNotItsCache)
{
    const bytes original = kwi_test::encode(secret_entries());
    kwi_test::write_file(path_, original);
    const std::string lock = path_ + "-l";
    kwi_test::write_file(lock, {});
    kwi_test::stale_status_cache looked({lock});
    sleep(2);  // the dead lock is older than --stale 1, the live one is not
    const std::string others = dir_.file("others-claim");
    kwi_test::write_file(others, {});
    ASSERT_EQ(rename(others.c_str(), lock.c_str()), 0);
    struct stat live;
    ASSERT_EQ(stat(lock.c_str(), &live), 0);

    kwi_tool::options o;
    o.file = path_;
    o.command = "add";
    o.timeout_seconds = 0.5;
    o.stale_seconds = 1;
    std::vector<std::string> words = {"258", "new-host", "0", "AUTH-ALPHA", "d1"};
    for (std::string &word : words)
        o.args.push_back(word.data());
    try {
        kwi_tool::command_add(o);
        ADD_FAILURE() << "kwi add took the lock";
    } catch (const kwi_tool::command_error &e) {
        EXPECT_EQ(e.status, kwi_tool::status_lock) << e.message;
    }
    struct stat after;
    ASSERT_EQ(stat(lock.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, live.st_ino);  // the other machine's lock stands
    EXPECT_EQ(kwi_test::read_file(path_), original);
}

// Companion files are judged against --stale by the clock: older is a
// problem, younger is a lock in use.
TEST_F(EntryFile, CheckReportsCompanionsOlderThanTheStaleAge)
{
    kwi_test::write_file(path_, kwi_test::encode(secret_entries()));
    chmod(path_.c_str(), 0600);
    kwi_test::write_file(path_ + "-c", {});
    struct stat claim;
    ASSERT_EQ(stat((path_ + "-c").c_str(), &claim), 0);
    const struct {
        int64_t age;
        int status;
    } cases[] = {{100, 0}, {301, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "age " << c.age);
        kwi_test::fake_clock clock(static_cast<int64_t>(claim.st_ctime) + c.age);
        alloc_watch unwatched;
        EXPECT_EQ(run(unwatched, kwi_tool::command_check, "check", {}), c.status);
    }
}

// A claim refused for a reason other than "busy" is an error at once, not
// a lock to wait for.
TEST_F(EntryFile, AClaimRefusedOtherwiseThanBusyFailsAtOnce)
{
    const bytes original = kwi_test::encode(secret_entries());
    for (const int error : {EROFS, ENOENT, EMFILE}) {
        SCOPED_TRACE(strerror(error));
        kwi_test::write_file(path_, original);
        kwi_test::claim_refused refused(error);
        alloc_watch unwatched;
        EXPECT_EQ(add(unwatched, "d1"), kwi_tool::status_file);
        EXPECT_EQ(kwi_test::read_file(path_), original);
    }
    // Refused where another's claim stands, as a network file system may
    // report a lost race for the name: a busy lock, waited for.
    for (const int error : {EACCES, EPERM}) {
        SCOPED_TRACE(strerror(error));
        kwi_test::write_file(path_ + "-c", {});
        kwi_test::claim_refused refused(error);
        alloc_watch unwatched;
        EXPECT_EQ(add(unwatched, "d1"), kwi_tool::status_lock);
        EXPECT_EQ(kwi_test::read_file(path_), original);
        unlink((path_ + "-c").c_str());
    }
}

// Where neither a rename that never replaces nor a hard link can move the
// claim, kwi says so at once and leaves no claim behind to block others.
TEST_F(EntryFile, NamesAFileSystemThatCannotMoveTheClaim)
{
    const bytes original = kwi_test::encode(secret_entries());
    kwi_test::write_file(path_, original);
    kwi_test::no_replace_refused refused(EINVAL);
    kwi_test::link_refused no_link(EPERM);
    alloc_watch unwatched;
    EXPECT_EQ(add(unwatched, "d1"), kwi_tool::status_file);
    EXPECT_NE(last_error_.find("neither a rename that never replaces nor a hard link"), std::string::npos)
        << last_error_;
    EXPECT_EQ(kwi_test::read_file(path_), original);
    EXPECT_TRUE(beside().empty()) << beside().front();
}

// A data file that cannot be examined is reported by the cause, not
// judged by a status that was never filled in.
TEST_F(EntryFile, ADataFileThatCannotBeExaminedIsReportedByItsCause)
{
    const std::string data = dir_.file("data");
    kwi_test::write_file(data, {1, 2, 3});
    kwi_test::fstat_refused refused(ESTALE);
    try {
        (void)kwi_tool::read_data_file(data);
        ADD_FAILURE() << "the data file was read";
    } catch (const kwi_tool::command_error &e) {
        EXPECT_EQ(e.status, kwi_tool::status_file);
        EXPECT_EQ(e.message, data + ": " + kwi_tool::cause(ESTALE));
    }
}

}  // namespace
