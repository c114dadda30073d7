// SPDX-License-Identifier: MIT
// The platform layer's zeroing store, on every platform (Windows under Wine
// included): it clears exactly the bytes it is given, whatever they held.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
