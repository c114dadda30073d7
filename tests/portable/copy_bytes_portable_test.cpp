// SPDX-License-Identifier: MIT
// The short-string copy: every size up to past the inline bands copies
// exactly its bytes, and not one byte more on either side.
#include <stddef.h>

#include <vector>

#include <gtest/gtest.h>

#include "copy_bytes.h"

namespace {

TEST(CopyBytes, CopiesEverySizeExactlyAndNothingBeside)
{
    constexpr size_t guard = 16;
    for (size_t size = 0; size <= 80; ++size) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> from(size + 2 * guard), to(size + 2 * guard, 0xee);
        for (size_t i = 0; i < from.size(); ++i)
            from[i] = static_cast<unsigned char>(i * 7 + 1);
        kwi::detail::copy_bytes(to.data() + guard, from.data() + guard, size);
        for (size_t i = 0; i < to.size(); ++i) {
            const bool inside = i >= guard && i < guard + size;
            ASSERT_EQ(to[i], inside ? from[i] : 0xee) << "byte " << i;
        }
    }
}

}  // namespace
