// SPDX-License-Identifier: MIT
// Releasing an entry: every block freed once, the data zeroed at the moment
// of its release and nothing else cleared.
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include "alloc_watch.h"
#include "clear_secret.h"
#include "fixtures.h"
#include "kwi.h"

namespace {

using kwi_test::alloc_watch;

char *copy_block(const std::string &s)
{
    if (s.empty())
        return nullptr;
    auto *block = static_cast<char *>(malloc(s.size()));
    memcpy(block, s.data(), s.size());
    return block;
}

KwiAuth *heap_record(const kwi_test::entry_spec &entry)
{
    auto *auth = static_cast<KwiAuth *>(malloc(sizeof(KwiAuth)));
    *auth = kwi_test::view(entry);
    auth->address = copy_block(entry.address);
    auth->selector = copy_block(entry.selector);
    auth->name = copy_block(entry.name);
    auth->data = copy_block(entry.data);
    return auth;
}

std::vector<unsigned char> bytes_of(const std::string &s)
{
    return {s.begin(), s.end()};
}

TEST(DisposeAuth, NullDoesNothing)
{
    alloc_watch watch;
    watch.call(KwiDisposeAuth, nullptr);
    EXPECT_EQ(watch.frees().size(), 0u);
    EXPECT_EQ(watch.foreign_frees(), 0u);
}

TEST(DisposeAuth, ZeroesDataAtReleaseAndLeavesTheOtherStrings)
{
    for (const kwi_test::entry_spec &entry : kwi_test::sample_entries()) {
        SCOPED_TRACE(describe(entry));
        alloc_watch watch;
        KwiAuth *auth = watch.call(heap_record, entry);  // to see its blocks
        const KwiAuth fields = *auth;
        watch.call(KwiDisposeAuth, auth);

        EXPECT_EQ(watch.live(), 0u);
        EXPECT_EQ(watch.foreign_frees(), 0u);
        EXPECT_NE(watch.freed(auth), nullptr);
        const struct {
            const char *pointer;
            const std::string &contents;
        } strings[] = {{fields.address, entry.address},
                       {fields.selector, entry.selector},
                       {fields.name, entry.name}};
        for (const auto &s : strings)
            if (s.pointer != nullptr) {
                EXPECT_EQ(watch.freed(s.pointer)->bytes, bytes_of(s.contents));
            }
        if (fields.data != nullptr) {
            const kwi_test::freed_block *data = watch.freed(fields.data);
            ASSERT_NE(data, nullptr);
            EXPECT_TRUE(data->all_zero());
        }
    }
}

// Short secrets are cleared inline, in bands of sizes, and long ones by the
// platform: each band's stores must still be there when the block is freed.
TEST(DisposeAuth, ZeroesDataOfEverySizeBandAtRelease)
{
    for (size_t size : {1, 3, 4, 7, 8, 15, 16, 31, 32, 33, 65535}) {
        SCOPED_TRACE(size);
        kwi_test::entry_spec entry = kwi_test::sample_entries()[0];
        entry.data.assign(size, '\xd7');
        alloc_watch watch;
        KwiAuth *auth = watch.call(heap_record, entry);
        const char *data = auth->data;
        watch.call(KwiDisposeAuth, auth);
        const kwi_test::freed_block *freed = watch.freed(data);
        ASSERT_NE(freed, nullptr);
        EXPECT_EQ(freed->size, size);
        EXPECT_TRUE(freed->all_zero());
    }
}

// Where the optimiser knows a secret's length and sees the free that
// follows, stores into the block are dead to it: only the clearing's
// barrier keeps them. Built as users build it, each such block is zero
// when it is freed.
template <size_t size> __attribute__((noinline)) void clear_then_free(char *secret)
{
    kwi::detail::clear_secret(secret, size);
    free(secret);
}

template <size_t size> void expect_cleared_before_a_free_in_sight()
{
    SCOPED_TRACE(size);
    alloc_watch watch;
    char *secret = watch.call([] { return static_cast<char *>(malloc(size)); });
    ASSERT_NE(secret, nullptr);
    memset(secret, 0xd7, size);
    watch.call(clear_then_free<size>, secret);
    const kwi_test::freed_block *freed = watch.freed(secret);
    ASSERT_NE(freed, nullptr);
    EXPECT_TRUE(freed->all_zero());
}

TEST(ClearSecret, KeepsItsStoresBeforeAFreeTheOptimiserSees)
{
    expect_cleared_before_a_free_in_sight<2>();
    expect_cleared_before_a_free_in_sight<7>();
    expect_cleared_before_a_free_in_sight<16>();
    expect_cleared_before_a_free_in_sight<32>();
}

// A caller's record may claim more data than its block holds: the clearing
// stops at the block's end and the block after it is left as it was.
TEST(DisposeAuth, ClearsNoFurtherThanTheDataBlock)
{
    const int status = kwi_test::run_in_child([] {
        auto *record = static_cast<KwiAuth *>(calloc(1, sizeof(KwiAuth)));
        auto *data = static_cast<char *>(malloc(24));
        auto *neighbour = static_cast<char *>(malloc(24));
        ASSERT_TRUE(record && data && neighbour);
        memset(data, 0xd1, 24);
        memset(neighbour, 0xab, 24);
        record->data = data;
        record->data_length = 4000;
        KwiDisposeAuth(record);
        EXPECT_EQ(std::string(neighbour, 24), std::string(24, '\xab'));
        free(neighbour);
    });
    EXPECT_EQ(status, 0);
}

TEST(DisposeAuth, DataOfLengthZeroIsReleasedWithoutClearing)
{
    alloc_watch watch;
    KwiAuth *auth = watch.call([] {
        auto *record = static_cast<KwiAuth *>(calloc(1, sizeof(KwiAuth)));
        record->data = copy_block("\xd4\xd5");
        return record;
    });
    const char *data = auth->data;
    watch.call(KwiDisposeAuth, auth);
    ASSERT_NE(watch.freed(data), nullptr);
    EXPECT_EQ(watch.freed(data)->bytes, bytes_of("\xd4\xd5"));
    EXPECT_EQ(watch.live(), 0u);
}

}  // namespace
