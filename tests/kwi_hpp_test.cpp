// SPDX-License-Identifier: MIT
// The C++ header: owned entries, the entry range, the lookups and the lock
// guard, with nothing leaked or left uncleared.
#include <algorithm>
#include <array>
#include <thread>
#include <version>
#if defined(__cpp_lib_ranges)
#include <ranges>
#endif
#if defined(__cpp_lib_span)
#include <span>
#endif

#include <gtest/gtest.h>

#include "alloc_watch.h"
#include "fixtures.h"
#include "kwi.hpp"
#include "memory_stream.h"

namespace {

using kwi_test::alloc_watch;
using kwi_test::entry_spec;
using kwi_test::memory_stream;

// Testing the range for emptiness, then looping over it, loses nothing.
TEST(KwiHpp, AnEntryRangeTestedForEmptinessStillGivesEveryEntry)
{
    const std::vector<entry_spec> entries = kwi_test::sample_entries();
    memory_stream stream = memory_stream::reader(kwi_test::encode(entries));
    kwi::entries range(stream.file());
    // begin() runs three times before the loop takes its first entry: twice in these checks and
    // once for the loop. If each call read from the stream, the loop would start two entries late
    // and the size check below would fail.
    ASSERT_FALSE(range.begin() == range.end());
    ASSERT_TRUE(range.begin() != range.end());
    std::vector<std::string> seen;
    for (kwi::auth e : range)
        seen.push_back(kwi_test::describe(&e.get()));
    ASSERT_EQ(seen.size(), entries.size());
    EXPECT_EQ(seen.front(), kwi_test::describe(entries.front()));
    // The loop has used up the stream, and asking for begin() again does not rewind it: the range
    // is single pass.
    EXPECT_TRUE(range.begin() == range.end());

    memory_stream empty = memory_stream::reader({});
    kwi::entries none(empty.file());
    EXPECT_TRUE(none.begin() == none.end());
    kwi::entries null(nullptr);
    EXPECT_TRUE(null.begin() == null.end());
}

// A null stream or an empty entry is refused, not dereferenced.
TEST(KwiHpp, RefusesANullStreamAndAnEmptyEntry)
{
    EXPECT_FALSE(kwi::read(nullptr));
    const entry_spec e = kwi_test::sample_entries().front();
    const KwiAuth record = kwi_test::view(e);
    // The record itself is a valid one, so the null stream is the only reason left for the
    // refusal.
    EXPECT_FALSE(kwi::write(nullptr, record));
    memory_stream out = memory_stream::writer();
    EXPECT_FALSE(kwi::write(out.file(), kwi::auth()));
    EXPECT_TRUE(out.written().empty());
}

// The standard algorithms dereference an iterator more than once: each
// look gives the same entry, and the entry found can then be taken.
TEST(KwiHpp, StandardAlgorithmsWorkOverTheEntries)
{
    const std::vector<entry_spec> entries = kwi_test::sample_entries();
    auto named = [](std::string_view name) {
        // The view is captured by value. It points at a string literal, so the predicate stays
        // valid after named() has returned.
        return [name](const kwi::auth &a) { return a.name() == name; };
    };
    memory_stream stream = memory_stream::reader(kwi_test::encode(entries));
    kwi::entries range(stream.file());
    auto found = std::find_if(range.begin(), range.end(), named("AUTH-BETA"));
    ASSERT_TRUE(found != range.end());
    EXPECT_EQ(found->name(), "AUTH-BETA");
    kwi::auth taken = *found;
    EXPECT_EQ(taken.data(), "\xd2");

    // The search above has already consumed the entries up to AUTH-BETA, so the count needs a
    // fresh stream and range to see them all.
    memory_stream again = memory_stream::reader(kwi_test::encode(entries));
    kwi::entries all(again.file());
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const kwi::auth &a) { return a.family() == 258; }),
              2);

    memory_stream third = memory_stream::reader(kwi_test::encode(entries));
    kwi::entries stepped(third.file());
    auto it = stepped.begin();
    // Post-increment has to hand out the entry from before the step, although stepping reads the
    // next one from the stream. The checks below tell the two apart: first is AUTH-ALPHA, while
    // the iterator already stands on an entry of family 0.
    kwi::auth first = *it++;
    EXPECT_EQ(first.name(), "AUTH-ALPHA");
    EXPECT_EQ(first.data(), std::string(16, '\xd1'));
    EXPECT_EQ(it->family(), 0);
}

#if defined(__cpp_lib_ranges)
// These fail at compile time, so a change to the iterator that drops a needed type or operator
// stops the build rather than a test.
static_assert(std::input_iterator<kwi::entries::iterator>);
static_assert(std::ranges::input_range<kwi::entries>);

TEST(KwiHpp, TheEntriesAreAnInputRangeForRangesAndViews)
{
    const std::vector<entry_spec> entries = kwi_test::sample_entries();
    memory_stream stream = memory_stream::reader(kwi_test::encode(entries));
    kwi::entries range(stream.file());
    // The range is a named object because std::ranges::find_if on a temporary gives back
    // std::ranges::dangling, not an iterator, unless the type is declared a borrowed range.
    auto gamma = std::ranges::find_if(range, [](const kwi::auth &a) { return a.name() == "AUTH-GAMMA"; });
    ASSERT_TRUE(gamma != range.end());
    EXPECT_EQ(gamma->address(), "host.example");

    // Clang before 15 cannot compile the GNU library's views at all.
#if !defined(__clang__) || __clang_major__ >= 15
    memory_stream again = memory_stream::reader(kwi_test::encode(entries));
    kwi::entries all(again.file());
    std::vector<std::string> names;
    for (const kwi::auth &a : all | std::views::filter([](const kwi::auth &e) { return !e.data().empty(); }))
        names.emplace_back(a.name());
    // The filter drops entries without data. The last name is built with its length of 5, since
    // from the bare literal the string would end at the embedded null as "AU".
    EXPECT_EQ(names, (std::vector<std::string>{"AUTH-ALPHA", "AUTH-BETA", std::string("AU\0TH", 5)}));
#endif
}
#endif

// A range is one thread's, but each thread may step a range of its own over
// one stream: between them they read every entry whole, none twice.
TEST(KwiHpp, TwoThreadsWithARangeEachShareOneStream)
{
    std::vector<entry_spec> entries;
    // Only the address differs, running from "0" to "3999", so each entry can be recognised
    // whichever thread reads it.
    for (int i = 0; i < 4000; ++i)
        entries.push_back({258, std::to_string(i), "0", "AUTH-ALPHA", std::string(20, '\xd1')});
    memory_stream stream = memory_stream::reader(kwi_test::encode(entries));
    std::vector<std::string> seen[2];
    // Each thread makes its own range and fills its own vector, so the stream is the only thing
    // they share and the test needs no lock.
    auto step = [&stream](std::vector<std::string> *out) {
        for (const kwi::auth &e : kwi::entries(stream.file()))
            out->emplace_back(e.address());
    };
    std::thread one(step, &seen[0]);
    std::thread two(step, &seen[1]);
    one.join();
    two.join();
    std::vector<std::string> all = seen[0];
    all.insert(all.end(), seen[1].begin(), seen[1].end());
    // Which thread gets which entry depends on scheduling, so both sides are sorted. The order is
    // that of strings ("10" before "2"), which is harmless as both use it. A lost, repeated or
    // torn entry still makes the vectors differ.
    std::sort(all.begin(), all.end());
    std::vector<std::string> expected;
    for (const entry_spec &e : entries)
        expected.push_back(e.address);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
}

TEST(KwiHpp, ReadsEveryEntryOfAStreamAndReleasesEachOne)
{
    const std::vector<entry_spec> entries = kwi_test::sample_entries();
    memory_stream stream = memory_stream::reader(kwi_test::encode(entries));
    alloc_watch watch;
    std::vector<std::string> seen;
    watch.call([&] {
        for (kwi::auth e : kwi::entries(stream.file())) {
            // The strings the test keeps would otherwise count as live blocks of the library.
            // Declared after e, the pause ends before e is destroyed, so the release of the entry
            // is still watched.
            kwi_test::allocator_pause pause;
            seen.push_back(kwi_test::describe(&e.get()));
            EXPECT_EQ(e.name(), entries[seen.size() - 1].name);
            EXPECT_EQ(e.data(), entries[seen.size() - 1].data);
        }
    });
    ASSERT_EQ(seen.size(), entries.size());
    EXPECT_EQ(watch.live(), 0u);
    for (const entry_spec &e : entries) {
        // Empty data has nothing to clear, and would match any freed block of no bytes.
        if (e.data.empty())
            continue;
        // A freed block that still equals an entry's data was released without being cleared
        // first.
        for (const auto &block : watch.frees())
            EXPECT_NE(std::string(block.bytes.begin(), block.bytes.end()), e.data);
    }
}

TEST(KwiHpp, WritesAndLooksUp)
{
    kwi_test::temp_dir dir;
    const std::string path = dir.file("authority");
    const std::vector<entry_spec> entries = kwi_test::sample_entries();
    FILE *out = fopen(path.c_str(), "wb");
    for (const entry_spec &e : entries)
        ASSERT_TRUE(kwi::write(out, kwi_test::view(e)));
    // The lookups below open the file by its path, so the entries still in the stdio buffer have
    // to reach it first.
    fclose(out);

    kwi_test::scoped_env authority("KWIAUTHORITY", path);
    EXPECT_EQ(kwi::file_name(), path);
    alloc_watch watch;
    watch.call([&] {
        const kwi::auth first = kwi::get_auth_by_addr(258, std::string("\x0a\x01\x01\x07"), "0");
        ASSERT_TRUE(first);
        EXPECT_EQ(first.name(), "AUTH-ALPHA");
        // AUTH-ZETA has no entry, as the last lookup in this block shows, so the choice falls to
        // the second preference.
        const kwi::auth best = kwi::get_best_auth_by_addr(258, "host.example", "\x39",
                                                          {"AUTH-ZETA", "AUTH-GAMMA"});
        ASSERT_TRUE(best);
        EXPECT_EQ(best.name(), "AUTH-GAMMA");
        EXPECT_FALSE(kwi::get_best_auth_by_addr(258, "host.example", "\x39", {"AUTH-ZETA"}));
    });
    // The entries looked up are destroyed when the lambda returns, still inside the watched call,
    // so nothing may remain by now.
    EXPECT_EQ(watch.live(), 0u);

    // Preferences from any range of things that convert to a string view.
    const std::vector<std::string> strings = {"AUTH-ZETA", "AUTH-GAMMA"};
    const std::array<const char *, 2> c_strings = {"AUTH-ZETA", "AUTH-GAMMA"};
    const std::array<std::string_view, 1> none = {"AUTH-ZETA"};
    EXPECT_EQ(kwi::get_best_auth_by_addr(258, "host.example", "\x39", strings).name(), "AUTH-GAMMA");
    EXPECT_EQ(kwi::get_best_auth_by_addr(258, "host.example", "\x39", c_strings).name(), "AUTH-GAMMA");
    EXPECT_FALSE(kwi::get_best_auth_by_addr(258, "host.example", "\x39", none));
#if defined(__cpp_lib_span)
    EXPECT_EQ(kwi::get_best_auth_by_addr(258, "host.example", "\x39",
                                         std::span<const std::string>(strings))
                  .name(),
              "AUTH-GAMMA");
#endif
}

// A record made of string views writes as the entry it describes; a view
// too long for an entry makes none.
TEST(KwiHpp, WritesARecordMadeOfStringViews)
{
    const std::string data(40, '\xd5');
    const std::optional<KwiAuth> record =
        kwi::borrowed_record(258, "host.example", "0", "AUTH-ALPHA", data);
    ASSERT_TRUE(record);
    memory_stream out = memory_stream::writer();
    ASSERT_TRUE(kwi::write(out.file(), *record));
    // Without the flush the bytes could still sit in the stdio buffer, and written() would miss
    // them.
    fflush(out.file());
    EXPECT_EQ(out.written(), kwi_test::encode({{258, "host.example", "0", "AUTH-ALPHA", data}}));

    memory_stream in = memory_stream::reader(out.written());
    const kwi::auth back = kwi::read(in.file());
    ASSERT_TRUE(back);
    EXPECT_EQ(back.data(), data);
#if defined(__cpp_lib_span)
    ASSERT_EQ(back.data_bytes().size(), data.size());
    EXPECT_EQ(back.data_bytes()[0], std::byte{0xd5});
#endif

    // 65535 is the largest length that fits in 16 bits. It is accepted for the address, and one
    // more, 65536, is refused for the data.
    const std::string longest(65535, 'a');
    EXPECT_TRUE(kwi::borrowed_record(258, longest, "", "", ""));
    EXPECT_FALSE(kwi::borrowed_record(258, "", "", "", longest + "a"));
}

TEST(KwiHpp, TheLockGuardUnlocksOnlyWhatItHolds)
{
    kwi_test::temp_dir dir;
    const std::string path = dir.file("authority");
    {
        kwi::file_lock held(path, 1, 0, 60);
        EXPECT_TRUE(held.owns_lock());
        EXPECT_EQ(held.result(), kwi::file_lock::outcome::locked);
        kwi::file_lock second(path, 1, 0, 60);
        EXPECT_FALSE(second.owns_lock());
        EXPECT_EQ(second.result(), kwi::file_lock::outcome::timed_out);
        EXPECT_THROW(kwi::file_lock::acquire_or_throw(path, 1, 0, 60), kwi::lock_error);
    }  // `second` must not have released `held`'s lock first: checked below
    EXPECT_FALSE(kwi_test::file_exists(path + "-l"));

    // Stale age 0 clears a claim that the timed-out callers above may have left beside the lock.
    // With 60 such a young claim would stay and this attempt would time out.
    kwi::file_lock held(path, 1, 0, 0);
    {
        // The refused guard gets a scope of its own so that it ends while held lives on. The check
        // after it then sees the effect of that one destructor.
        kwi::file_lock refused(path, 1, 0, 60);
        EXPECT_FALSE(refused.owns_lock());
    }
    EXPECT_TRUE(kwi_test::file_exists(path + "-l"));  // still held
    kwi::file_lock moved(std::move(held));
    EXPECT_TRUE(moved.owns_lock());
    EXPECT_FALSE(held.owns_lock());
    moved.unlock();
    EXPECT_FALSE(kwi_test::file_exists(path + "-l"));
    EXPECT_EQ(kwi::file_lock(dir.file("missing/authority"), 1, 0, 0).result(),
              kwi::file_lock::outcome::failed);

    // A move-assigned guard releases what it held and takes the other's.
    const std::string other = dir.file("other");
    kwi::file_lock target(path, 1, 0, 0);
    kwi::file_lock source(other, 1, 0, 0);
    target = std::move(source);
    EXPECT_FALSE(kwi_test::file_exists(path + "-l"));
    EXPECT_TRUE(target.owns_lock());
    EXPECT_FALSE(source.owns_lock());
    // The path moves along with the ownership: target now removes the lock file of other, not the
    // one it was built with.
    target.unlock();
    EXPECT_FALSE(kwi_test::file_exists(other + "-l"));
}

// A failure says what failed: the path, and the step's errno, which the
// guard leaves as the caller had it.
TEST(KwiHpp, ALockErrorCarriesThePathAndTheError)
{
    kwi_test::temp_dir dir;
    const std::string missing = dir.file("missing/authority");
    // EDOM is an error of the math functions, not of file calls, so finding it again afterwards
    // shows that the guard put errno back.
    errno = EDOM;
    const kwi::file_lock failed(missing, 1, 0, 0);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(failed.error_number(), ENOENT);
    try {
        kwi::file_lock::acquire_or_throw(missing, 1, 0, 0);
        // Without this line a call that does not throw would pass the test, as the checks in the
        // handler would never run.
        ADD_FAILURE() << "no lock_error";
    } catch (const kwi::lock_error &e) {
        EXPECT_EQ(e.status(), KWI_LOCK_ERROR);
        EXPECT_EQ(e.error_number(), ENOENT);
        EXPECT_EQ(e.file_name(), missing);
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
    const std::string path = dir.file("authority");
    const kwi::file_lock held(path, 1, 0, 0);
    try {
        kwi::file_lock::acquire_or_throw(path, 1, 0, 60);
        ADD_FAILURE() << "no lock_error";
    } catch (const kwi::lock_error &e) {
        EXPECT_EQ(e.status(), KWI_LOCK_TIMEOUT);
        // A timeout is no failed system call, so there is no errno to report and the number is 0.
        EXPECT_EQ(e.error_number(), 0);
    }
}

#if !defined(_WIN32)
// A child forked while the guard holds the lock owns nothing: its guard's
// end leaves the lock to the parent, and a third caller still finds it busy.
TEST(KwiHpp, AForkedChildNeverReleasesItsParentsLock)
{
    kwi_test::temp_dir dir;
    const std::string path = dir.file("authority");
    kwi::file_lock held(path, 1, 0, 0);
    ASSERT_TRUE(held.owns_lock());
    // The fork copies the guard's memory, so the child's held looks just like the parent's. It
    // still has to report no ownership, and an explicit unlock has to leave the file alone.
    EXPECT_EQ(kwi_test::run_in_child([&] {
                  EXPECT_FALSE(held.owns_lock());
                  held.unlock();
              }),
              0);
    EXPECT_EQ(kwi_test::run_in_child([&] {
                  // A move must not turn the child into the owner: child_copy ends with the
                  // lambda, and its destructor would then remove the parent's lock file.
                  kwi::file_lock child_copy = std::move(held);
              }),
              0);
    // The move above took place in the child's memory, so the parent's guard is untouched and may
    // still be used.
    EXPECT_TRUE(held.owns_lock());
    EXPECT_TRUE(kwi_test::file_exists(path + "-l"));
    EXPECT_EQ(KwiLockAuth(path.c_str(), 1, 0, 60), KWI_LOCK_TIMEOUT);
}
#endif

}  // namespace
