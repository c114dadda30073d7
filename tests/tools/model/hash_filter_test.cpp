// SPDX-License-Identifier: MIT
// The filter batch tells the entries a change may touch by: it must never
// miss an added hash, and must let few others by.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "hash_filter.h"

namespace {

TEST(HashFilter, NeverMissesAnAddedHashAndLetsFewOthersBy)
{
    for (const size_t count : {size_t{0}, size_t{1}, size_t{5}, size_t{100000}}) {
        SCOPED_TRACE(count);
        std::mt19937_64 random(count);
        std::vector<uint64_t> added(count);
        for (uint64_t &hash : added)
            hash = random();
        // Hashes that differ in their low bits only, as keys that differ
        // in one byte have, must not fall together.
        for (size_t i = 0; i < count / 2; ++i)
            added[i] = 0x5eed0000 + i;
        // Half added here, the other half by two threads at once.
        kwi_tool::hash_filter filter(count);
        for (size_t i = 0; i < count / 2; ++i)
            filter.add(added[i]);
        const auto add_shared = [&](size_t first) {
            for (size_t i = first; i < count; i += 2)
                filter.add_shared(added[i]);
        };
        std::thread one(add_shared, count / 2), other(add_shared, count / 2 + 1);
        one.join();
        other.join();
        for (const uint64_t hash : added)
            ASSERT_TRUE(filter.may_contain(hash)) << hash;
        if (count < 1000)
            continue;
        size_t passed = 0;
        for (size_t i = 0; i < count; ++i)
            passed += filter.may_contain(i % 2 ? random() : 0x5eed0000 + count + i) ? 1 : 0;
        EXPECT_LT(passed, count / 40);
    }
}

}  // namespace
