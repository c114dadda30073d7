// SPDX-License-Identifier: MIT
// entry_runs.h - entries written as they were read, in runs: those that
// follow one another in a reader's window go out in one request, made
// before the window's bytes move.
#ifndef KWI_TOOLS_KWI_ENTRY_RUNS_H
#define KWI_TOOLS_KWI_ENTRY_RUNS_H

#include <stddef.h>

#include <functional>
#include <utility>

#include "entry_reader.h"

namespace kwi_tool {

class entry_runs {
public:
    // `write` makes each request; it is called with a run, or with bytes
    // that lie in no window the runs are held in.
    explicit entry_runs(std::function<void(const char *, size_t)> write) : write_(std::move(write)) {}
    entry_runs(const entry_runs &) = delete;
    entry_runs &operator=(const entry_runs &) = delete;

    // From now on, runs in `source`'s window (an entry_reader's or an
    // entry_window's) are held until its bytes move.
    void hold_runs_of(entry_reader &source)
    {
        reader_ = &source;
        source.before_moving([this] { flush(); });
    }
    void hold_runs_of(entry_window &source)
    {
        window_ = &source;
        source.before_moving([this] { flush(); });
    }
    // `size` bytes of whole entries as they were read.
    void add(const char *bytes, size_t size)
    {
        if (!in_a_window(bytes)) {
            flush();
            write_(bytes, size);
        } else if (size_ != 0 && run_ + size_ == bytes) {
            size_ += size;
        } else {
            flush();
            run_ = bytes;
            size_ = size;
        }
    }
    // Writes the run held, if any.
    void flush()
    {
        if (size_ == 0)
            return;
        const size_t size = size_;
        size_ = 0;
        write_(run_, size);
    }

private:
    bool in_a_window(const char *bytes) const
    {
        return (reader_ != nullptr && reader_->in_window(bytes)) || (window_ != nullptr && window_->in_window(bytes));
    }

    std::function<void(const char *, size_t)> write_;
    const entry_reader *reader_ = nullptr;
    const entry_window *window_ = nullptr;
    const char *run_ = nullptr;  // entries of a window, not yet written
    size_t size_ = 0;
};

}  // namespace kwi_tool

#endif
