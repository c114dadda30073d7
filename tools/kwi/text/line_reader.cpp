// SPDX-License-Identifier: MIT
#include "line_reader.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "files.h"
#include "status.h"

namespace kwi_tool {

namespace {

// Splits a descriptor's bytes into lines held in one growing buffer. next searches the unread
// bytes for a line feed and calls fill for more until it finds one, then cuts the line out as a
// view and moves start_ past it. Because fill moves and may reallocate those bytes, positions are
// kept as offsets across it.
constexpr size_t read_bytes = size_t{64} * 1024;
constexpr std::string_view byte_order_mark = "\xef\xbb\xbf";

}  // namespace

// Keeps the unread bytes, moved to the buffer's start, and reads more after
// them, the buffer doubled first when they fill it; false at the end.
bool line_reader::fill()
{
    const size_t unread = end_ - start_;
    if (start_ != 0)
        memmove(buffer_.data(), buffer_.data() + start_, unread);
    start_ = 0;
    end_ = unread;
    // Leaves room for a full block after the unread bytes. The first call gives 65536; with 100
    // bytes then unread, 65636 are needed and the buffer doubles to 131072.
    if (buffer_.size() < unread + read_bytes)
        buffer_.resize(buffer_.empty() ? read_bytes : std::max(2 * buffer_.size(), unread + read_bytes));
    const int64_t got = os::read_some(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (got < 0)
        fail(status_file, name_ + ": read failed: " + cause(errno));
    end_ += static_cast<size_t>(got);
    return got != 0;
}

bool line_reader::next(std::string_view *line)
{
    const char *found = nullptr;
    size_t searched = 0;  // of the unread bytes, those known to hold no line break
    for (;;) {
        const size_t unsearched = end_ - start_ - searched;
        if (unsearched != 0)
            found = static_cast<const char *>(memchr(buffer_.data() + start_ + searched, '\n', unsearched));
        if (found != nullptr)
            break;
        // Counted from start_, so it stays right when fill moves the bytes, and a long line is not
        // searched again from its beginning.
        searched = end_ - start_;
        if (!fill()) {
            if (end_ == start_)
                return false;
            fail(status_usage, name_ + ": the last line has no line break, as when its producer "
                                       "stopped mid-line; nothing was changed");
        }
    }
    std::string_view text(buffer_.data() + start_, static_cast<size_t>(found - (buffer_.data() + start_)));
    // Done before any trimming, while the view's size is still the full distance to the line feed.
    start_ += text.size() + 1;
    // Drops one carriage return only; a second one before it is refused below.
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    if (text.find('\r') != std::string_view::npos)
        fail(status_usage, name_ + ": a carriage return inside a line: lines must end in a line "
                                   "feed (or CR LF), not in a carriage return alone");
    if (first_ && text.rfind(byte_order_mark, 0) == 0)
        text.remove_prefix(byte_order_mark.size());
    first_ = false;
    *line = text;
    return true;
}

}  // namespace kwi_tool
