// SPDX-License-Identifier: MIT
#include "text_line.h"

#include <algorithm>

#include "encoding.h"
#include "files.h"

namespace kwi_tool {

void text_line::grow(size_t more)
{
    // The old block is wiped as it goes: secret_bytes' allocator does so.
    bytes_.resize(std::max(2 * bytes_.size(), std::max<size_t>(used_ + more, 256)));
}

void text_line::number(uint64_t value)
{
    char digits[20];
    size_t count = 0;
    do {
        digits[sizeof digits - ++count] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    append(digits + sizeof digits - count, count);
}

void text_line::hex(std::string_view bytes)
{
    if (bytes_.size() - used_ < 2 * bytes.size())
        grow(2 * bytes.size());
    hex_into(bytes_.data() + used_, bytes);
    used_ += 2 * bytes.size();
}

bool text_line::write(FILE *out)
{
    const size_t size = used_;
    used_ = 0;
    const bool written = os::write_unlocked(bytes_.data(), size, out) == size && !ferror(out);
    wipe(bytes_.data(), size);  // a line kept for the next holds no secret meanwhile
    return written;
}

}  // namespace kwi_tool
