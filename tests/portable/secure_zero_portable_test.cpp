// SPDX-License-Identifier: MIT
// The zeroing stores, on every platform (Windows under Wine included): the
// platform layer's and the inline one for short secrets each clear exactly
// the bytes they are given, whatever they held.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "clear_secret.h"
#include "platform.h"

namespace {

TEST(PortablePlatform, SecureZeroClearsExactlyTheBytesGiven)
{
    for (size_t size : {1, 7, 64, 4096}) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> block(size + 2, 0xa5);
        kwi::platform::secure_zero(block.data() + 1, size);
        EXPECT_EQ(block.front(), 0xa5);
        EXPECT_EQ(block.back(), 0xa5);
        for (size_t i = 1; i <= size; ++i)
            ASSERT_EQ(block[i], 0) << "byte " << i;
    }
}

TEST(PortablePlatform, ClearSecretClearsEverySizeExactlyAndNothingBeside)
{
    constexpr size_t guard = 16;
    for (size_t size = 0; size <= 80; ++size) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> block(size + 2 * guard, 0xa5);
        kwi::detail::clear_secret(block.data() + guard, size);
        for (size_t i = 0; i < block.size(); ++i) {
            const bool inside = i >= guard && i < guard + size;
            ASSERT_EQ(block[i], inside ? 0 : 0xa5) << "byte " << i;
        }
    }
}

}  // namespace
