// SPDX-License-Identifier: MIT
// text_line.h - a line of output built in a buffer of kwi's own, then
// written with one call.
//
// Entries are printed a line at a time: the words, numbers and hex of a
// line go into one buffer, reused from line to line, and the stream takes
// the line in one request, not a call per field or per digit. The line may
// hold a secret (data shown as hex): the buffer is wiped once the line is
// written, as it grows and when the line goes.
#ifndef KWI_TOOLS_KWI_TEXT_LINE_H
#define KWI_TOOLS_KWI_TEXT_LINE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string_view>

#include "secret.h"

namespace kwi_tool {

class text_line {
public:
    void push_back(char c)
    {
        if (used_ == bytes_.size())
            grow(1);
        bytes_[used_++] = c;
    }
    void append(const char *text, size_t size)
    {
        if (bytes_.size() - used_ < size)
            grow(size);
        if (size != 0)
            memcpy(bytes_.data() + used_, text, size);
        used_ += size;
    }
    void append(std::string_view text) { append(text.data(), text.size()); }
    void number(uint64_t value);
    // The bytes in lowercase hex, two digits a byte from one table.
    void hex(std::string_view bytes);
    // Room for `most` more bytes, written through the cursor it gives;
    // `took` then says where they end. For a line whose longest form is
    // known, with no test of the room at every field.
    char *room(size_t most)
    {
        if (bytes_.size() - used_ < most)
            grow(most);
        return bytes_.data() + used_;
    }
    void took(const char *end) { used_ = static_cast<size_t>(end - bytes_.data()); }
    // Writes the line to `out` and starts a new one; false when the stream
    // failed.
    bool write(FILE *out);
    std::string_view text() const { return {bytes_.data(), used_}; }

private:
    void grow(size_t more);

    secret_bytes bytes_;
    size_t used_ = 0;
};

// Writes at a cursor into room a text_line gave: the same calls as a
// text_line, with no test of the room.
struct line_cursor {
    char *at;
    void push_back(char c) { *at++ = c; }
    void append(const char *text, size_t size)
    {
        if (size != 0)  // an empty field's bytes may be null
            memcpy(at, text, size);
        at += size;
    }
    void append(std::string_view text) { append(text.data(), text.size()); }
    void number(uint64_t value);
    void hex(std::string_view bytes);
};

}  // namespace kwi_tool

#endif
