// SPDX-License-Identifier: MIT
// line_reader.h - the lines of a stream, found in large reads.
//
// Lines are found with memchr in a buffer of kwi's own, read a block at a
// time, and handed out as views into it: nothing is copied or allocated
// per line. The lines may hold secrets: the buffer is wiped as it grows
// and when the reader goes. Every line must end with a line break (or CR
// LF): a last line without one is taken for a producer that stopped
// mid-line.
#ifndef KWI_TOOLS_KWI_LINE_READER_H
#define KWI_TOOLS_KWI_LINE_READER_H

#include <stddef.h>

#include <string>
#include <string_view>

#include "secret.h"

namespace kwi_tool {

class line_reader {
public:
    // Reads the descriptor `fd` from its position, named `name` in
    // messages; both must outlive the reader. A read takes what a pipe or a
    // terminal has, so each line is seen as soon as it is whole.
    line_reader(int fd, const std::string &name) : fd_(fd), name_(name) {}

    // The next line, its line break dropped, and from the first line the
    // UTF-8 byte-order mark that some editors write; a view valid until the
    // next call. False at the end. Throws status 2 for a last line without
    // its line break and for a carriage return inside a line (line ends of
    // CR alone), status 3 when the stream fails.
    bool next(std::string_view *line);

private:
    bool fill();

    int fd_;
    const std::string &name_;
    secret_bytes buffer_;
    size_t start_ = 0;  // the unread bytes are [start_, end_)
    size_t end_ = 0;
    bool first_ = true;
};

}  // namespace kwi_tool

#endif
