// SPDX-License-Identifier: MIT
// The C++ header: owned entries, the entry range, the lookups and the lock
// guard, with nothing leaked or left uncleared.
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
    ASSERT_FALSE(range.begin() == range.end());
    ASSERT_TRUE(range.begin() != range.end());
    std::vector<std::string> seen;
    for (kwi::auth e : range)
        seen.push_back(kwi_test::describe(&e.get()));
    ASSERT_EQ(seen.size(), entries.size());
    EXPECT_EQ(seen.front(), kwi_test::describe(entries.front()));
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
    EXPECT_FALSE(kwi::write(nullptr, record));
    memory_stream out = memory_stream::writer();
    EXPECT_FALSE(kwi::write(out.file(), kwi::auth()));
    EXPECT_TRUE(out.written().empty());
}

TEST(KwiHpp, ReadsEveryEntryOfAStreamAndReleasesEachOne)
{
    const std::vector<entry_spec> entries = kwi_test::sample_entries();
    memory_stream stream = memory_stream::reader(kwi_test::encode(entries));
    alloc_watch watch;
    std::vector<std::string> seen;
    watch.call([&] {
        for (kwi::auth e : kwi::entries(stream.file())) {
            kwi_test::allocator_pause pause;
            seen.push_back(kwi_test::describe(&e.get()));
            EXPECT_EQ(e.name(), entries[seen.size() - 1].name);
            EXPECT_EQ(e.data(), entries[seen.size() - 1].data);
        }
    });
    ASSERT_EQ(seen.size(), entries.size());
    EXPECT_EQ(watch.live(), 0u);
    for (const entry_spec &e : entries) {
        if (e.data.empty())
            continue;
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
    fclose(out);

    kwi_test::scoped_env authority("KWIAUTHORITY", path);
    EXPECT_EQ(kwi::file_name(), path);
    alloc_watch watch;
    watch.call([&] {
        const kwi::auth first = kwi::get_auth_by_addr(258, std::string("\x0a\x01\x01\x07"), "0");
        ASSERT_TRUE(first);
        EXPECT_EQ(first.name(), "AUTH-ALPHA");
        const kwi::auth best = kwi::get_best_auth_by_addr(258, "host.example", "\x39",
                                                          {"AUTH-ZETA", "AUTH-GAMMA"});
        ASSERT_TRUE(best);
        EXPECT_EQ(best.name(), "AUTH-GAMMA");
        EXPECT_FALSE(kwi::get_best_auth_by_addr(258, "host.example", "\x39", {"AUTH-ZETA"}));
    });
    EXPECT_EQ(watch.live(), 0u);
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

    kwi::file_lock held(path, 1, 0, 0);
    {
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
}

}  // namespace
