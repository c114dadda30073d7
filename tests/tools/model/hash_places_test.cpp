// SPDX-License-Identifier: MIT
// The table import, batch and check find entries by: every number listed
// under a hash is given back, in the order it was listed, however many
// share the hash or its slot's bits.
#include <gtest/gtest.h>

#include <stdint.h>

#include <map>
#include <vector>

#include "hash_places.h"

namespace {

// A hash whose mixed form is `mixed`: the mixer's steps undone, so that
// hashes can be made whose slot bits are the same.
uint64_t unmixed(uint64_t mixed)
{
    uint64_t inverse = 0xff51afd7ed558ccdull;  // Newton's steps: the multiplier's inverse
    for (int i = 0; i < 5; ++i)
        inverse *= 2 - 0xff51afd7ed558ccdull * inverse;
    mixed ^= mixed >> 33;
    mixed *= inverse;
    return mixed ^ mixed >> 33;
}

std::vector<uint32_t> listed(const kwi_tool::hash_places &table, uint64_t hash)
{
    std::vector<uint32_t> numbers;
    table.for_each(hash, [&](uint32_t number) { numbers.push_back(number); });
    return numbers;
}

TEST(HashPlaces, GivesEveryNumberOfAHashInTheOrderListed)
{
    ASSERT_EQ(kwi_tool::mixed_hash(unmixed(0x0123456789abcdefull)), 0x0123456789abcdefull);
    const uint64_t many = 258, alike = unmixed(kwi_tool::mixed_hash(many) ^ 1);  // the same slot bits
    kwi_tool::hash_places table;
    std::map<uint64_t, std::vector<uint32_t>> expected;
    // A hash of 20,000 numbers, one that shares its slot bits, and distinct
    // ones between them, so that the table grows while both are listed.
    for (uint32_t number = 0; number < 60000; ++number) {
        const uint64_t hash = number % 3 == 0 ? many : number % 3 == 1 ? uint64_t{number} << 20 : alike;
        table.insert(hash, number);
        expected[hash].push_back(number);
    }
    for (const auto &[hash, numbers] : expected) {
        std::vector<uint32_t> got = listed(table, hash);
        if (hash == many || hash == alike) {
            ASSERT_EQ(got.size(), 40000u);  // the two share the bits a slot keeps
            std::vector<uint32_t> own;
            for (const uint32_t number : got)
                if ((hash == many) == (number % 3 == 0))
                    own.push_back(number);
            got = own;
        }
        ASSERT_EQ(got, numbers) << hash;
        EXPECT_TRUE(table.contains(hash));
    }
    EXPECT_FALSE(table.contains(1));
    EXPECT_TRUE(listed(table, 1).empty());
}

}  // namespace
