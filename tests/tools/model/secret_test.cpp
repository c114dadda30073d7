// SPDX-License-Identifier: MIT
// The wipe of a stream's buffer that leaves pages holding only zeros as
// they are: whatever a page holds, wherever in it, is wiped all the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "secret.h"

namespace {

TEST(Secret, WipeWrittenZeroesWhateverAPageHolds)
{
    constexpr size_t size = 3 * 4096 + 100;  // the last page a part of one
    const std::string secret = "AUTH-ALPHA secret";
    // At the start, across a boundary of pages, in the last part page,
    // and cut by the buffer's end; the buffer need not start a page.
    for (const size_t at : {size_t{0}, size_t{4090}, size_t{8180}, size_t{3 * 4096 + 10}, size - 5}) {
        SCOPED_TRACE(at);
        kwi_tool::stdio_buffer buffer(size);
        ASSERT_TRUE(std::all_of(buffer.data(), buffer.data() + size, [](char c) { return c == 0; }));
        std::copy_n(secret.data(), std::min(secret.size(), size - at), buffer.data() + at);
        buffer.clear();
        EXPECT_TRUE(std::all_of(buffer.data(), buffer.data() + size, [](char c) { return c == 0; }));
    }
}

}  // namespace
