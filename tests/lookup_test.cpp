// SPDX-License-Identifier: MIT
// The two lookups: what matches what, which entry wins, where the scan
// stops, and that every entry not returned is released with its data zeroed.
#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_watch.h"
#include "fake_system.h"
#include "fixtures.h"
#include "kwi.h"

namespace {

using kwi_test::alloc_watch;
using kwi_test::bytes;
using kwi_test::entry_spec;
using kwi_test::scoped_env;

const std::string addr4("\x0a\x00\x00\x01", 4);
const std::string alpha = "AUTH-ALPHA";
const std::string beta = "AUTH-BETA";
const std::string gamma_ = "AUTH-GAMMA";

// Entry data: each distinct and free of zeros, so an uncleared block shows.
std::string secret(char tag) { return std::string(20, tag); }

struct request {
    uint32_t family;
    uint32_t address_length;
    const char *address;
    uint32_t selector_length;
    const char *selector;
    uint32_t name_length;
    const char *name;
};

struct outcome {
    std::string result;   // describe() of the entry returned
    size_t entries_read;  // records the reader allocated
};

// An authority file in a scratch directory, named by KWIAUTHORITY.
class LookupTest : public testing::Test {
protected:
    void write(const std::vector<entry_spec> &entries, const bytes &tail = {})
    {
        entries_ = entries;
        bytes content = kwi_test::encode(entries);
        content.insert(content.end(), tail.begin(), tail.end());
        kwi_test::write_file(path_, content);
    }

    // Runs `lookup` under the allocation watch and checks that it left
    // nothing behind but its result, cleared the data of every entry it
    // released, and closed its file.
    template <typename F> outcome run(F lookup)
    {
        const size_t descriptors = kwi_test::open_descriptors();
        alloc_watch watch(fail_at_);
        KwiAuth *result = watch.call(lookup);
        outcome out{kwi_test::describe(result), 0};
        watch.call(KwiDisposeAuth, result);
        for (const auto &a : watch.allocations())
            out.entries_read += a.size == sizeof(KwiAuth) ? 1 : 0;
        EXPECT_EQ(watch.live(), 0u);
        EXPECT_EQ(watch.foreign_frees(), 0u);
        EXPECT_EQ(kwi_test::open_descriptors(), descriptors);
        for (const auto &block : watch.frees()) {
            for (const entry_spec &e : entries_) {
                const bytes data(e.data.begin(), e.data.end());
                EXPECT_TRUE(data.empty()
                            || std::search(block.bytes.begin(), block.bytes.end(), data.begin(),
                                           data.end())
                                == block.bytes.end())
                    << "a released block still holds the data of " << e;
            }
        }
        return out;
    }

    outcome first(const request &r)
    {
        return run([&] {
            return KwiGetAuthByAddr(r.family, r.address_length, r.address, r.selector_length,
                                    r.selector, r.name_length, r.name);
        });
    }

    outcome best(const request &r, std::vector<const char *> names,
                 std::vector<uint32_t> lengths)
    {
        return best(r, static_cast<int32_t>(names.size()), names.data(), lengths.data());
    }

    outcome best(const request &r, int32_t count, const char *const *names,
                 const uint32_t *lengths)
    {
        return run([&] {
            return KwiGetBestAuthByAddr(r.family, r.address_length, r.address,
                                        r.selector_length, r.selector, count, names, lengths);
        });
    }

    static std::string as_result(const entry_spec &e) { return kwi_test::describe(e); }

    kwi_test::temp_dir dir_;
    std::string path_ = dir_.file("authority");
    scoped_env authority_{"KWIAUTHORITY", path_};
    std::vector<entry_spec> entries_;
    std::optional<size_t> fail_at_;
};

const request address_258 = {258, 4, addr4.data(), 1, "0", 0, nullptr};

TEST_F(LookupTest, MatchesFamilyAddressSelectorAndName)
{
    const entry_spec plain = {258, addr4, "0", alpha, secret('\xd1')};
    const entry_spec wild = {KWI_FAMILY_WILD, "", "0", alpha, secret('\xd2')};
    const entry_spec no_selector = {258, addr4, "", alpha, secret('\xd3')};
    const entry_spec no_address = {258, "", "0", alpha, secret('\xd4')};
    const entry_spec no_name = {258, addr4, "0", "", secret('\xd5')};
    const std::string addr16 = addr4 + std::string(12, '\x01');
    const std::string other4("\x0a\x00\x00\x02", 4);
    // A null array is never reached: reading one would crash.
    const struct {
        const char *what;
        entry_spec entry;
        request req;
        bool first;  // KwiGetAuthByAddr matches
        bool best;   // KwiGetBestAuthByAddr with no preferences matches
    } cases[] = {
        {"all equal", plain, {258, 4, addr4.data(), 1, "0", 10, alpha.data()}, true, true},
        {"another family", plain, {259, 4, addr4.data(), 1, "0", 0, nullptr}, false, false},
        {"family above 16 bits", plain, {258 + 65536, 4, addr4.data(), 1, "0", 0, nullptr}, false, false},
        {"address lengths 4 and 16", plain, {258, 16, addr16.data(), 1, "0", 0, nullptr}, false, false},
        {"one address byte differs", plain, {258, 4, other4.data(), 1, "0", 0, nullptr}, false, false},
        {"address length above 16 bits", plain, {258, 4 + 65536, nullptr, 1, "0", 0, nullptr}, false, false},
        {"wild request family", plain, {KWI_FAMILY_WILD, 5, nullptr, 1, "0", 0, nullptr}, true, true},
        {"wild low 16 bits are no wildcard", plain, {KWI_FAMILY_WILD + 65536, 4, addr4.data(), 1, "0", 0, nullptr}, false, false},
        {"wild entry, any family", wild, {7, 3, nullptr, 1, "0", 0, nullptr}, true, true},
        {"wild entry, family above 16 bits", wild, {KWI_FAMILY_WILD + 65536, 3, nullptr, 1, "0", 0, nullptr}, true, true},
        {"empty request selector", plain, {258, 4, addr4.data(), 0, nullptr, 0, nullptr}, true, true},
        {"empty entry selector", no_selector, {258, 4, addr4.data(), 1, "1", 0, nullptr}, true, true},
        {"selectors of other lengths", plain, {258, 4, addr4.data(), 2, "00", 0, nullptr}, false, false},
        {"selectors differ", plain, {258, 4, addr4.data(), 1, "1", 0, nullptr}, false, false},
        {"selector length 65536 is no wildcard", plain, {258, 4, addr4.data(), 65536, nullptr, 0, nullptr}, false, false},
        {"selector length 65536 against an empty one", no_selector, {258, 4, addr4.data(), 65536, nullptr, 0, nullptr}, true, true},
        {"empty addresses", no_address, {258, 0, nullptr, 1, "0", 0, nullptr}, true, true},
        {"empty entry address is no wildcard", no_address, {258, 4, addr4.data(), 1, "0", 0, nullptr}, false, false},
        {"other name", plain, {258, 4, addr4.data(), 1, "0", 9, beta.data()}, false, true},
        {"empty entry name", no_name, {258, 4, addr4.data(), 1, "0", 9, beta.data()}, true, true},
        {"name length above 16 bits", plain, {258, 4, addr4.data(), 1, "0", 10 + 65536, nullptr}, false, true},
        {"name length 65536 is no wildcard", plain, {258, 4, addr4.data(), 1, "0", 65536, nullptr}, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write({c.entry});
        EXPECT_EQ(first(c.req).result, c.first ? as_result(c.entry) : "<null>");
        EXPECT_EQ(best(c.req, 0, nullptr, nullptr).result, c.best ? as_result(c.entry) : "<null>");
    }
}

TEST_F(LookupTest, FirstMatchWinsAndTheRestIsNotRead)
{
    const entry_spec a = {258, addr4, "0", alpha, secret('\xd1')};
    const entry_spec b = {258, addr4, "0", alpha, secret('\xd2')};
    write({a, b});
    const outcome by_address = first({258, 4, addr4.data(), 1, "0", 10, alpha.data()});
    EXPECT_EQ(by_address.result, as_result(a));
    EXPECT_EQ(by_address.entries_read, 1u);
    const outcome by_best = best(address_258, {alpha.data()}, {10});
    EXPECT_EQ(by_best.result, as_result(a));
    EXPECT_EQ(by_best.entries_read, 1u);
}

TEST_F(LookupTest, ByAddressPassesOverOtherNames)
{
    const entry_spec other = {258, addr4, "0", beta, secret('\xd1')};
    const entry_spec wanted = {258, addr4, "0", alpha, secret('\xd2')};
    write({other, wanted});
    EXPECT_EQ(first({258, 4, addr4.data(), 1, "0", 10, alpha.data()}).result, as_result(wanted));
}

TEST_F(LookupTest, BestFollowsThePreferenceOrder)
{
    const entry_spec elsewhere = {259, addr4, "0", alpha, secret('\xd0')};
    const entry_spec m1 = {258, addr4, "0", alpha, secret('\xd1')};
    const entry_spec m2 = {258, addr4, "0", beta, secret('\xd2')};
    const entry_spec m2_again = {258, addr4, "0", beta, secret('\xd3')};
    const entry_spec m3 = {258, addr4, "0", gamma_, secret('\xd4')};
    const entry_spec unnamed = {258, addr4, "0", "", secret('\xd5')};
    const entry_spec zero_in_name = {258, addr4, "0", std::string("AU\0TH", 5), secret('\xd6')};
    const std::vector<const char *> m1_m2 = {alpha.data(), beta.data()};
    const std::vector<uint32_t> m1_m2_lengths = {10, 9};
    const bytes damaged = kwi_test::hex("01 02 00 04 0a");
    const struct {
        const char *what;
        std::vector<entry_spec> file;
        bytes tail;
        std::vector<const char *> names;
        std::vector<uint32_t> lengths;
        std::optional<entry_spec> result;
        size_t entries_read;
    } cases[] = {
        {"a better rank later replaces the held entry", {elsewhere, m2, m1}, {}, m1_m2, m1_m2_lengths, m1, 3},
        {"an equal rank does not", {m2, m2_again, m3}, {}, m1_m2, m1_m2_lengths, m2, 3},
        {"unlisted names are never returned", {m2, m3}, {}, {alpha.data()}, {10}, std::nullopt, 2},
        {"rank 0 ends the scan before a damaged entry", {m1, m2}, damaged, m1_m2, m1_m2_lengths, m1, 1},
        {"a damaged entry returns the best before it", {m2}, damaged, m1_m2, m1_m2_lengths, m2, 1},
        {"a name twice in the list ranks first", {m1, m2}, {}, {beta.data(), alpha.data(), beta.data()}, {9, 10, 9}, m2, 2},
        {"a preferred length of 0 matches an empty name", {m1, unnamed}, {}, {nullptr}, {0}, unnamed, 2},
        {"lengths differing above 16 bits", {m2}, {}, {beta.data()}, {9 + 65536}, std::nullopt, 1},
        {"names equal up to a shared zero byte", {zero_in_name}, {}, {"AU\0XY"}, {5}, zero_in_name, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write(c.file, c.tail);
        const outcome out = best(address_258, c.names, c.lengths);
        EXPECT_EQ(out.result, c.result ? as_result(*c.result) : "<null>");
        EXPECT_EQ(out.entries_read, c.entries_read);
    }
}

TEST_F(LookupTest, PreferenceCountsOfZeroAndBelow)
{
    const entry_spec elsewhere = {259, addr4, "0", alpha, secret('\xd0')};
    const entry_spec m3 = {258, addr4, "0", gamma_, secret('\xd1')};
    const entry_spec m1 = {258, addr4, "0", alpha, secret('\xd2')};
    write({elsewhere, m3, m1});
    const outcome none = best(address_258, 0, nullptr, nullptr);
    EXPECT_EQ(none.result, as_result(m3));
    EXPECT_EQ(none.entries_read, 2u);
    const char *names[] = {alpha.data()};
    const uint32_t lengths[] = {10};
    const outcome negative = best(address_258, -1, names, lengths);
    EXPECT_EQ(negative.result, "<null>");
    EXPECT_EQ(negative.entries_read, 3u);
}

TEST_F(LookupTest, FilesThatCannotBeUsed)
{
    const request any = {KWI_FAMILY_WILD, 0, nullptr, 0, nullptr, 0, nullptr};
    write({});
    EXPECT_EQ(first(any).result, "<null>");
    EXPECT_EQ(best(any, 0, nullptr, nullptr).result, "<null>");

    unlink(path_.c_str());
    EXPECT_EQ(first(any).result, "<null>");
    EXPECT_EQ(best(any, 0, nullptr, nullptr).result, "<null>");

    {
        scoped_env unset_authority("KWIAUTHORITY", std::nullopt);
        scoped_env unset_home("HOME", std::nullopt);
        scoped_env unset_user("USERNAME", std::nullopt);
        EXPECT_EQ(first(any).result, "<null>");
        EXPECT_EQ(best(any, 0, nullptr, nullptr).result, "<null>");
    }

    // No pages for the stream's buffer, none kept either (given back as at
    // an unload): the file is not read without one.
    write({{258, addr4, "0", alpha, secret('\xd1')}});
    EXPECT_EQ(kwi_test::run_in_child([&] {
                  kwi_test::run_library_exit_handlers();
                  kwi_test::page_watch no_pages(true);
                  EXPECT_EQ(first(any).result, "<null>");
                  EXPECT_EQ(best(any, 0, nullptr, nullptr).result, "<null>");
              }),
              0);
}

// A file past 4 GiB (sparse: it costs no disk) is read like any other: on a
// 32-bit system the 32-bit calls would refuse to open it at all.
TEST_F(LookupTest, ReadsAFilePast4GiB)
{
    const entry_spec wanted = {258, addr4, "0", alpha, secret('\xd1')};
    write({wanted});
    const off_t past_4_gib = (off_t{1} << 32) + 4096;
    if (truncate(path_.c_str(), past_4_gib) != 0)
        GTEST_SKIP() << "no file of that size here: " << strerror(errno);
    EXPECT_EQ(first({258, 4, addr4.data(), 1, "0", 0, nullptr}).result, as_result(wanted));
    unlink(path_.c_str());
}

// The permission test comes first and is believed: a file it refuses is
// never opened. The refusal is made by the harness, so the case is the same
// for root, who may read any file.
TEST_F(LookupTest, AnUnreadableFileIsNeverOpened)
{
    const request any = {KWI_FAMILY_WILD, 0, nullptr, 0, nullptr, 0, nullptr};
    write({{258, addr4, "0", alpha, secret('\xd1')}});
    kwi_test::access_refused refused(EACCES);
    EXPECT_EQ(first(any).result, "<null>");
    EXPECT_EQ(best(any, 0, nullptr, nullptr).result, "<null>");
    EXPECT_EQ(refused.opens(), 0u);
}

void expect_no_secret_of(const bytes &block, const std::vector<entry_spec> &entries)
{
    for (const entry_spec &e : entries) {
        const bytes data(e.data.begin(), e.data.end());
        EXPECT_EQ(std::search(block.begin(), block.end(), data.begin(), data.end()), block.end())
            << "a block still holds the data of " << e;
    }
    const bytes tail_secret(4, 0xd4);
    EXPECT_EQ(std::search(block.begin(), block.end(), tail_secret.begin(), tail_secret.end()),
              block.end());
}

// The lookup's stream buffer holds the file's raw bytes, secrets included:
// once a lookup returns, whether it found an entry, found none, met a
// damaged entry or ran out of memory, no entry's data is left on the stack
// it ran on or in the buffer kept for the next lookup.
TEST_F(LookupTest, LeavesNoSecretBehind)
{
    const entry_spec m2 = {258, addr4, "0", beta, secret('\xd1')};
    const entry_spec m1 = {258, addr4, "0", alpha, secret('\xd2')};
    const entry_spec other = {259, addr4, "0", alpha, secret('\xd3')};
    const std::vector<const char *> names = {alpha.data(), beta.data()};
    const std::vector<uint32_t> lengths = {10, 9};
    const bytes damaged = kwi_test::hex("01 02 00 00 00 00 00 00 00 14 d4 d4 d4 d4");
    auto lookups = [&](std::optional<size_t> fail_at) {
        return [&names, &lengths, fail_at] {
            alloc_watch watch(fail_at);
            KwiDisposeAuth(watch.call([&] {
                return KwiGetBestAuthByAddr(258, 4, addr4.data(), 1, "0", 2, names.data(),
                                            lengths.data());
            }));
            KwiDisposeAuth(watch.call([] {
                return KwiGetAuthByAddr(258, 4, addr4.data(), 1, "0", 10, alpha.data());
            }));
        };
    };
    const struct {
        const char *what;
        std::vector<entry_spec> file;
        bytes tail;
    } cases[] = {
        {"a match", {other, m2, m1}, {}},
        {"no match", {other}, {}},
        {"a damaged entry after the secrets", {other, m2}, damaged},
    };
    std::vector<std::optional<size_t>> faults = {std::nullopt};
    if (alloc_watch::can_fail_allocations())
        for (size_t fail = 0; fail < 16; ++fail)
            faults.push_back(fail);
    for (const auto &c : cases) {
        write(c.file, c.tail);
        for (const auto &fail_at : faults) {
            SCOPED_TRACE(testing::Message() << c.what << ", allocation failing: "
                                            << (fail_at ? std::to_string(*fail_at) : "none"));
            // In a child, which may give the kept buffer back as an unload
            // would. The same lookups run once before, on this thread: a
            // call bound lazily, on its first use, saves the vector
            // registers (which may still hold bytes of the last entry) on
            // the stack, and the harness's own calls would be the first.
            const int status = kwi_test::run_in_child([&] {
                lookups(std::nullopt)();
                kwi_test::page_watch pages;
                std::vector<bytes> left = {kwi_test::run_on_fresh_stack(lookups(fail_at))};
                ASSERT_FALSE(left.front().empty());
                kwi_test::run_library_exit_handlers();
                const std::vector<bytes> unmapped = pages.unmapped();
                // The fresh stack, then the buffer kept between lookups.
                ASSERT_EQ(unmapped.size(), 2u);
                left.push_back(unmapped.back());
                for (size_t i = 0; i < left.size(); ++i) {
                    SCOPED_TRACE(i == 0 ? "the stack" : "the kept buffer");
                    expect_no_secret_of(left[i], {m1, m2, other});
                }
            });
            EXPECT_EQ(status, 0);
        }
    }
}

// Fail each allocation of a lookup in turn: the scan ends there and returns
// the best entry found before, and nothing leaks.
TEST_F(LookupTest, AnAllocationFailureEndsTheScan)
{
    KWI_REQUIRE_ALLOCATION_FAILURES();
    const entry_spec m2 = {258, addr4, "0", beta, secret('\xd1')};
    const entry_spec m1 = {258, addr4, "0", alpha, secret('\xd2')};
    write({m2, m1});
    const std::vector<const char *> names = {alpha.data(), beta.data()};
    const std::vector<uint32_t> lengths = {10, 9};
    size_t allocations = 0;
    {
        alloc_watch count;
        KwiDisposeAuth(count.call([&] {
            return KwiGetBestAuthByAddr(258, 4, addr4.data(), 1, "0", 2, names.data(),
                                        lengths.data());
        }));
        allocations = count.allocation_count();
    }
    bool saw_m2 = false;
    for (size_t fail = 0; fail < allocations; ++fail) {
        SCOPED_TRACE(testing::Message() << "allocation " << fail << " of " << allocations);
        fail_at_ = fail;
        const std::string result = best(address_258, names, lengths).result;
        EXPECT_TRUE(result == "<null>" || result == as_result(m2)) << result;
        saw_m2 = saw_m2 || result == as_result(m2);
        const std::string by_address = first({258, 4, addr4.data(), 1, "0", 10, alpha.data()}).result;
        EXPECT_TRUE(by_address == "<null>" || by_address == as_result(m1)) << by_address;
    }
    EXPECT_TRUE(saw_m2);
}

// Lookups from many threads at once, the environment unchanged, each in a
// fresh process so that the first call of each races the others: none may
// miss the entry. The path comes from HOME, so it is formed, not taken as
// it stands.
TEST_F(LookupTest, LookupsFromManyThreadsNeverMiss)
{
    const entry_spec wanted = {258, addr4, "0", alpha, secret('\xd5')};
    kwi_test::write_file(dir_.file(".Kwiauthority"), kwi_test::encode({wanted}));
    scoped_env no_authority("KWIAUTHORITY", std::nullopt);
    scoped_env home("HOME", dir_.path());
    constexpr int threads = 8;
    constexpr int lookups_each = 3;
    const int processes = 200 / kwi_test::build_slowdown() + 10;
    int missed = 0;
    for (int p = 0; p < processes; ++p) {
        missed += kwi_test::run_in_child([] {
            // A barrier, not a spin: under memcheck the threads take turns.
            pthread_barrier_t all_ready;
            pthread_barrier_init(&all_ready, nullptr, threads);
            std::atomic<int> misses{0};
            std::vector<std::thread> running;
            for (int t = 0; t < threads; ++t)
                running.emplace_back([&] {
                    pthread_barrier_wait(&all_ready);
                    for (int i = 0; i < lookups_each; ++i) {
                        KwiAuth *found = KwiGetAuthByAddr(258, 4, addr4.data(), 1, "0", 0, nullptr);
                        misses += found == nullptr ? 1 : 0;
                        KwiDisposeAuth(found);
                    }
                });
            for (std::thread &t : running)
                t.join();
            pthread_barrier_destroy(&all_ready);
            kwi_test::end_child(misses.load() == 0 ? 0 : 1);
        }) != 0;
    }
    EXPECT_EQ(missed, 0) << "of " << processes << " processes";
}

}  // namespace
