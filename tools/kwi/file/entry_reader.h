// SPDX-License-Identifier: MIT
// entry_reader.h - an authority file's entries, one at a time.
//
// Only regular files are read. A directory, FIFO, device or socket is
// refused at once, without blocking (it is opened without waiting, then
// examined). Entries stream, so memory does not grow with the file: next()
// hands out one entry at a time, and next_in_place() shows each entry in the
// reader's own window, nothing allocated per entry, for a rewrite that
// copies the entries it keeps as they were read. The stdio buffer (made
// only for next()) and the window are kwi's own and are wiped once the file
// is closed, as far as reads filled them; entries are released by
// KwiDisposeAuth, which wipes their data.
#ifndef KWI_TOOLS_KWI_ENTRY_READER_H
#define KWI_TOOLS_KWI_ENTRY_READER_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entry_layout.h"
#include "file_status.h"
#include "kwi.hpp"
#include "secret.h"

namespace kwi_tool {

// How the stream of entries ended.
struct read_end {
    enum kind_t { clean, damaged_tail, out_of_memory, read_error } kind = clean;
    uint64_t offset = 0;  // where the unread bytes start
    uint64_t bytes = 0;   // how many there are
    int error = 0;        // for read_error
};

// An entry seen in place: its fields, pointing into the bytes it was
// read from, and those bytes, its encoding.
struct in_place_entry {
    KwiAuth auth;
    const char *encoded;
    size_t encoded_size;
};

// Whether two entries have the same key, as same_key tells: the bytes
// before the data's count encode the family and the key's fields with
// their counts, so one comparison of them does.
inline bool same_key_in_place(const in_place_entry &one, const in_place_entry &other)
{
    const size_t key = one.encoded_size - 2 - one.auth.data_length;
    return key == other.encoded_size - 2 - other.auth.data_length && memcmp(one.encoded, other.encoded, key) == 0;
}

// Throws status 3 when `path` leads to something other than a regular file
// (a missing one passes): a rewrite tells it before it asks for the lock,
// whose files it may not be able to make beside a device.
void require_file_or_missing(const std::string &path);

// Whether the `available` bytes at `bytes` begin with a whole entry; if so,
// `seen` shows it in place.
bool view_encoded(const char *bytes, size_t available, in_place_entry *seen);

// A regular file's entries, one at a time.
class entry_reader {
public:
    // Opens `path`. A missing file reads as empty when `missing_ok`. Throws
    // status 3.
    static entry_reader open(const std::string &path, bool missing_ok);
    // Reads the regular file open on `fd` from its start, through a
    // descriptor of its own; `fd` stays the caller's. Throws status 3.
    static entry_reader open_descriptor(int fd, const std::string &name);
    // The very file this reader reads (not whatever has its name by now),
    // read again from its start by a reader of its own, for a second pass.
    // Made before this reader has reached the end, and read after it: the
    // two share the file's position. A missing file reads as empty again.
    // Throws status 3.
    entry_reader again() const;
    ~entry_reader();
    entry_reader(entry_reader &&other) noexcept;
    entry_reader(const entry_reader &) = delete;
    entry_reader &operator=(const entry_reader &) = delete;

    // The next entry, or an empty auth at the end of the entries.
    kwi::auth next();
    // The next entry seen in place in the reader's own window, which is
    // wiped when done; null at the end of the entries. The entry stays valid
    // until the next call. Nothing is allocated per entry, so memory cannot
    // run out on the way; the end is told as for next(). A reader is read
    // one way or the other, never both.
    const in_place_entry *next_in_place();
    // From now on, `see` is shown each entry, with its number (as
    // entries_read() will count it, from 0), a few entries (about as many
    // as memory's latency hides) before next_in_place hands it out, as far
    // as the window holds it by then: a caller that asks memory ahead for
    // what an entry will need (a table's slot) waits for it far less. Only
    // a hint: an entry may go unseen.
    void scout(std::function<void(const KwiAuth &, uint64_t)> see) { scout_ = std::move(see); }
    // From now on, next_in_place passes over the entries whose method is
    // not `name`: each run of them, as it lies in the window, is shown to
    // `passed` with how many entries it holds, before the next entry is
    // handed out and before the window's bytes move.
    void pass_over_other_methods(std::string_view name,
                                 std::function<void(const char *bytes, size_t size, uint64_t count)> passed)
    {
        pass_name_ = name;
        passed_ = std::move(passed);
    }
    // From now on, next_in_place passes over every entry as above: the
    // entries come to `passed` in runs alone, and it gives only the end.
    void pass_over_every_entry(std::function<void(const char *bytes, size_t size, uint64_t count)> passed)
    {
        pass_every_entry_ = true;
        passed_ = std::move(passed);
    }
    // From now on, `hook` is called before the window's bytes move or are
    // wiped as the entries end, so that a caller holding on to entries it
    // was shown can let go of them first. Not called as the reader goes.
    void before_moving(std::function<void()> hook) { before_moving_ = std::move(hook); }
    // Whether `bytes` lies in the window next_in_place shows entries in.
    bool in_window(const char *bytes) const
    {
        return !window_.empty() && bytes >= window_.data() && bytes < window_.data() + window_filled_;
    }
    // After next() came back empty: how the entries ended. Running out of
    // memory is told from a damaged tail by whether the bytes left form a
    // whole entry: the library fails on a whole entry only for memory.
    read_end end() const { return end_; }
    // Throws unless the entries ended cleanly: status 3 for a read error
    // and for running out of memory; for a damaged tail too, unless
    // `drop_tail`, which drops only bytes that are not a whole entry.
    void require_whole(bool drop_tail) const;

    // Whether the file was there (a missing one reads as empty).
    bool existed() const { return existed_; }
    const os::file_status &status() const { return status_; }
    const std::string &name() const { return name_; }
    uint64_t entries_read() const { return entries_; }
    // The descriptor the file is read through, for read_entry_at while
    // entries are read; -1 once they ended, and for a missing file.
    int descriptor() const;

private:
    entry_reader() = default;
    void adopt(int fd);
    size_t first_window_size() const;
    bool refill_window();
    void look_ahead();
    template <bool passing> const in_place_entry *next_entry();
    // Tells how the entries ended; always null.
    const in_place_entry *end_entries();
    void step_over(size_t size);
    bool passes_over(const kwi::detail::entry_view &entry) const
    {
        return pass_every_entry_ || entry.name.length != pass_name_.size()
            || memcmp(entry.name.bytes, pass_name_.data(), pass_name_.size()) != 0;
    }
    void hand_passed();
    bool start();
    void close();

    FILE *file_ = nullptr;
    bool is_file_ = false;  // its size is known: a regular file
    bool existed_ = false;
    bool rewind_first_ = false;  // a reader made by again(): from the start
    std::string name_;
    os::file_status status_;
    std::unique_ptr<stdio_buffer> buffer_;  // the stream's own buffer for next(), wiped at close
    secret_block window_;  // for next_in_place: the unread bytes are [window_start_, window_end_)
    size_t window_start_ = 0;
    size_t window_end_ = 0;
    size_t window_filled_ = 0;  // reads never reached beyond it
    bool reads_ended_ = false;  // the window's reads met the end or failed
    bool read_failed_ = false;
    in_place_entry borrowed_ = {};
    std::function<void(const KwiAuth &, uint64_t)> scout_;
    std::function<void()> before_moving_;
    std::string pass_name_;
    bool pass_every_entry_ = false;
    std::function<void(const char *, size_t, uint64_t)> passed_;  // set: other methods are passed over
    size_t passed_at_ = 0;  // the run passed over: passed_count_ entries from passed_at_
    size_t passed_size_ = 0;
    uint64_t passed_count_ = 0;
    size_t scout_at_ = 0;  // [window_start_, scout_at_) holds `scouted_` entries the scout saw
    size_t scouted_ = 0;
    uint64_t offset_ = 0;
    uint64_t entries_ = 0;
    read_end end_;
};

// The entry at `offset` of the regular file open on `fd`, read into `buffer`
// without moving the file's position: a view of it, valid until `buffer` is
// read into again. Throws status 3, for a failed read and when the bytes
// there are no entry: the file `name` "changed while it was <doing>".
// `expected_size`, when known, is read first; else a little, then the most
// an entry can take.
in_place_entry read_entry_at(int fd, uint64_t offset, secret_bytes *buffer, const std::string &name,
                             const char *doing, size_t expected_size = 0);

// Entries of the regular file open on `fd` read back by offset through a
// window of the file's bytes, refilled only when an entry is not inside it:
// entries asked for in the file's order cost one read per window, not one
// each. The window is kwi's own and is wiped when it goes.
class entry_window {
public:
    entry_window(int fd, const std::string &name) : fd_(fd), name_(name) {}
    ~entry_window() { bytes_.release(filled_); }
    entry_window(const entry_window &) = delete;
    entry_window &operator=(const entry_window &) = delete;
    // Reads another file from now on.
    void attach(int fd)
    {
        fd_ = fd;
        held_ = 0;
    }
    // The entry of `size` bytes at `offset`: a view valid until the next
    // call. Throws status 3 as read_entry_at does.
    in_place_entry at(uint64_t offset, size_t size, const char *doing);
    // Whether an entry at `offset` starts in the window or just past it:
    // at() reads it without a jump.
    bool reaches(uint64_t offset) const { return offset >= start_ && offset <= start_ + held_; }
    // As entry_reader's: `hook` is called before the window's bytes move,
    // and in_window tells the bytes it holds.
    void before_moving(std::function<void()> hook) { before_moving_ = std::move(hook); }
    bool in_window(const char *bytes) const
    {
        return held_ != 0 && bytes >= bytes_.data() && bytes < bytes_.data() + held_;
    }

private:
    int fd_;
    const std::string &name_;
    secret_block bytes_;
    uint64_t start_ = 0;  // the window holds [start_, start_ + held_)
    size_t held_ = 0;
    size_t filled_ = 0;  // reads never reached beyond it
    std::function<void()> before_moving_;
};

}  // namespace kwi_tool

#endif
