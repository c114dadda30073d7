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
    line_cursor cursor{room(20)};  // a 64-bit number's digits
    cursor.number(value);
    took(cursor.at);
}

void line_cursor::number(uint64_t value)
{
    char digits[20];
    char *start = digits + sizeof digits;
    do {
        *--start = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    append(start, static_cast<size_t>(digits + sizeof digits - start));
}

void line_cursor::hex(std::string_view bytes)
{
    hex_into(at, bytes);
    at += 2 * bytes.size();
}

void text_line::hex(std::string_view bytes)
{
    line_cursor cursor{room(2 * bytes.size())};
    cursor.hex(bytes);
    took(cursor.at);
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
