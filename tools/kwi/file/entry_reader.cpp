// SPDX-License-Identifier: MIT
#include "entry_reader.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "entry_layout.h"
#include "files.h"
#include "status.h"

namespace kwi_tool {

namespace {

constexpr size_t stream_buffer_bytes = size_t{64} * 1024;
// Room for the longest entry and a read's worth beyond it, so that every
// refill reads at least that much.
constexpr size_t window_bytes = kwi::detail::entry_max_bytes + stream_buffer_bytes;
// A file smaller than the window is read into a window of its own size,
// and the large one is made only if the file grows past it.
constexpr size_t small_window_step = 512;
// How many entries ahead a scout sees.
constexpr size_t scout_distance = 8;

const char *kind_of(os::file_kind kind)
{
    switch (kind) {
    case os::file_kind::directory:
        return "a directory";
    case os::file_kind::fifo:
        return "a FIFO";
    case os::file_kind::device:
        return "a device";
    case os::file_kind::socket:
        return "a socket";
    default:
        return "not a regular file";
    }
}

}  // namespace

void require_file_or_missing(const std::string &path)
{
    os::file_status status;
    if (os::examine_path(path, &status) && status.kind != os::file_kind::regular)
        fail(status_file, path + " is " + kind_of(status.kind) + ", not an authority file");
}

entry_reader entry_reader::open(const std::string &path, bool missing_ok)
{
    entry_reader reader;
    reader.name_ = path;
    const int fd = os::open_for_reading(path);
    if (fd < 0 && errno == ENOENT && missing_ok)
        return reader;
    if (fd < 0)
        fail(status_file, path + ": " + cause(errno));
    reader.adopt(fd);
    return reader;
}

entry_reader entry_reader::open_descriptor(int fd, const std::string &name)
{
    entry_reader reader;
    reader.name_ = name;
    const int own = os::duplicate(fd);
    if (own < 0 || lseek(own, 0, SEEK_SET) != 0) {
        const int error = errno;
        if (own >= 0)
            ::close(own);
        fail(status_file, name + ": " + cause(error));
    }
    reader.adopt(own);
    return reader;
}

entry_reader entry_reader::again() const
{
    entry_reader reader;
    reader.name_ = name_;
    if (file_ == nullptr)
        return reader;
    const int own = os::duplicate(fileno(file_));
    if (own < 0)
        fail(status_file, name_ + ": " + cause(errno));
    reader.adopt(own);
    reader.rewind_first_ = true;
    return reader;
}

int entry_reader::descriptor() const { return file_ == nullptr ? -1 : fileno(file_); }

// A reader made by again() goes back to the start before its first read:
// until then the first reader had the file's position.
bool entry_reader::start()
{
    if (!rewind_first_)
        return true;
    rewind_first_ = false;
    // On the descriptor, not the stream: nothing was read through the
    // stream yet, and a seek on it would give it a buffer of its own.
    if (lseek(fileno(file_), 0, SEEK_SET) == 0)
        return true;
    end_.kind = read_end::read_error;
    end_.error = errno;
    close();
    return false;
}

// Takes over `fd`: a regular file, or it is refused.
void entry_reader::adopt(int fd)
{
    // A network file system's client is asked to revalidate the size: a
    // stale one would end the reads early, and a rewrite would drop what
    // another machine added.
    if (!os::examine(fd, &status_, true)) {
        const int error = errno;
        ::close(fd);
        fail(status_file, name_ + ": " + cause(error));
    }
    if (status_.kind != os::file_kind::regular) {
        ::close(fd);
        fail(status_file, name_ + " is " + kind_of(status_.kind) + ", not an authority file");
    }
    is_file_ = true;
    existed_ = true;
    // Reads block as usual from here on.
    os::wait_on_reads(fd);
    file_ = fdopen(fd, "rb");
    if (file_ == nullptr) {
        const int error = errno;
        ::close(fd);
        fail(status_file, name_ + ": " + cause(error));
    }
}

entry_reader::entry_reader(entry_reader &&other) noexcept
    : file_(other.file_), is_file_(other.is_file_), existed_(other.existed_),
      rewind_first_(other.rewind_first_),
      name_(std::move(other.name_)), status_(other.status_), buffer_(std::move(other.buffer_)),
      window_(std::move(other.window_)),
      window_start_(other.window_start_), window_end_(other.window_end_),
      window_filled_(other.window_filled_), reads_ended_(other.reads_ended_),
      read_failed_(other.read_failed_),
      borrowed_(other.borrowed_), scout_(std::move(other.scout_)),
      before_moving_(std::move(other.before_moving_)),
      scout_at_(other.scout_at_), scouted_(other.scouted_),
      offset_(other.offset_),
      entries_(other.entries_), end_(other.end_)
{
    other.file_ = nullptr;
}

entry_reader::~entry_reader() { close(); }

void entry_reader::close()
{
    if (file_ != nullptr)
        fclose(file_);
    file_ = nullptr;
    if (buffer_)
        buffer_->clear();
    window_.release(window_filled_);
    window_filled_ = 0;
    borrowed_ = {};
}

kwi::auth entry_reader::next()
{
    if (file_ == nullptr)
        return kwi::auth();
    // The stream's buffer is kwi's own, so that it is wiped; it is made
    // here, as only this way of reading fills it.
    if (!buffer_) {
        buffer_ = std::make_unique<stdio_buffer>(stream_buffer_bytes);
        setvbuf(file_, buffer_->data(), _IOFBF, buffer_->size());
    }
    if (!start())
        return kwi::auth();
    kwi::auth entry = kwi::read(file_);
    if (entry) {
        offset_ += 10 + entry.address().size() + entry.selector().size() + entry.name().size()
            + entry.data().size();
        ++entries_;
        return entry;
    }
    // The reader stops at the end of the stream, at an error, or when
    // memory runs out: only then are both indicators clear.
    end_.offset = offset_;
    if (ferror(file_)) {
        end_.kind = read_end::read_error;
        end_.error = errno;
    } else if (!feof(file_)) {
        end_.kind = read_end::out_of_memory;
    } else if (is_file_ && status_.size > offset_) {
        end_.kind = read_end::damaged_tail;
        end_.bytes = status_.size - offset_;
    }
    close();
    return kwi::auth();
}

namespace {

char *borrowed_bytes(const kwi::detail::counted_view &string)
{
    if (string.length == 0)
        return nullptr;
    return const_cast<char *>(reinterpret_cast<const char *>(string.bytes));
}

in_place_entry borrow_entry(const kwi::detail::entry_view &entry, const unsigned char *bytes)
{
    in_place_entry seen;
    seen.auth = {entry.family,
                 entry.address.length,  borrowed_bytes(entry.address),
                 entry.selector.length, borrowed_bytes(entry.selector),
                 entry.name.length,     borrowed_bytes(entry.name),
                 entry.data.length,     borrowed_bytes(entry.data)};
    seen.encoded = reinterpret_cast<const char *>(bytes);
    seen.encoded_size = entry.size;
    return seen;
}

// Reads what there is of [offset, offset + size) into `buffer`; false for a
// failed read.
bool read_bytes_at(int fd, uint64_t offset, size_t size, char *buffer, size_t *got)
{
    *got = 0;
    while (*got < size) {
        const int64_t n = os::read_at(fd, buffer + *got, size - *got, offset + *got);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        *got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool view_encoded(const char *bytes, size_t available, in_place_entry *seen)
{
    const auto *unsigned_bytes = reinterpret_cast<const unsigned char *>(bytes);
    kwi::detail::entry_view entry;
    if (!kwi::detail::view_entry(unsigned_bytes, available, &entry))
        return false;
    *seen = borrow_entry(entry, unsigned_bytes);
    return true;
}

in_place_entry read_entry_at(int fd, uint64_t offset, secret_bytes *buffer, const std::string &name,
                             const char *doing, size_t expected_size)
{
    // Most entries are short: a first read of a little, then the most an
    // entry can take when that was not all of it.
    const size_t first_read = expected_size != 0 && expected_size < kwi::detail::entry_max_bytes
        ? expected_size
        : 4096;
    buffer->resize(kwi::detail::entry_max_bytes);
    const auto *bytes = reinterpret_cast<const unsigned char *>(buffer->data());
    kwi::detail::entry_view entry;
    for (const size_t size : {first_read, kwi::detail::entry_max_bytes}) {
        size_t got = 0;
        if (!read_bytes_at(fd, offset, size, buffer->data(), &got))
            fail(status_file, name + ": read failed: " + cause(errno) + "; the file is unchanged");
        if (kwi::detail::view_entry(bytes, got, &entry))
            return borrow_entry(entry, bytes);
        if (got < size)
            break;
    }
    fail(status_file, name + " changed while it was " + doing + "; the file is unchanged");
}

in_place_entry entry_window::at(uint64_t offset, size_t size, const char *doing)
{
    if (offset < start_ || offset + size > start_ + held_) {
        if (bytes_.empty())
            bytes_.grow(window_bytes, 0);  // more than the largest entry
        if (before_moving_)
            before_moving_();
        // An entry before the window is read as the window's last one, so
        // that entries asked for in reverse order also cost one read per
        // window.
        uint64_t from = offset;
        if (offset < start_)
            from = offset + size > bytes_.size() ? offset + size - bytes_.size() : 0;
        held_ = 0;
        const bool read = read_bytes_at(fd_, from, bytes_.size(), bytes_.data(), &held_);
        filled_ = std::max(filled_, held_);
        if (!read)
            fail(status_file, name_ + ": read failed: " + cause(errno) + "; the file is unchanged");
        start_ = from;
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(bytes_.data()) + (offset - start_);
    kwi::detail::entry_view entry;
    if (offset + size > start_ + held_ || !kwi::detail::view_entry(bytes, size, &entry) || entry.size != size)
        fail(status_file, name_ + " changed while it was " + doing + "; the file is unchanged");
    return borrow_entry(entry, bytes);
}

template <bool passing> KWI_ALWAYS_INLINE const in_place_entry *entry_reader::next_entry()
{
    for (;;) {
        kwi::detail::entry_view entry;
        const auto *unread = reinterpret_cast<const unsigned char *>(window_.data()) + window_start_;
        if (kwi::detail::view_entry(unread, window_end_ - window_start_, &entry)) {
            if (passing && passes_over(entry)) {
                if (passed_count_++ == 0)
                    passed_at_ = window_start_;
                passed_size_ += entry.size;
                step_over(entry.size);
                continue;
            }
            if (passing)
                hand_passed();
            step_over(entry.size);
            if (scout_)
                look_ahead();
            borrowed_ = borrow_entry(entry, unread);
            return &borrowed_;
        }
        if (passing)
            hand_passed();
        if (!refill_window())
            return end_entries();
    }
}

const in_place_entry *entry_reader::next_in_place()
{
    if (file_ == nullptr || !start())
        return nullptr;
    if (window_.empty())
        window_.grow(first_window_size(), 0);
    // Two loops, so that a reader that passes over nothing pays nothing for it.
    return passed_ ? next_entry<true>() : next_entry<false>();
}

const in_place_entry *entry_reader::end_entries()
{
    end_.offset = offset_;
    if (read_failed_) {
        end_.kind = read_end::read_error;
    } else if (window_end_ > window_start_) {
        end_.kind = read_end::damaged_tail;
        end_.bytes = window_end_ - window_start_;
    }
    if (before_moving_)
        before_moving_();
    close();
    return nullptr;
}

KWI_ALWAYS_INLINE void entry_reader::step_over(size_t size)
{
    if (scouted_ != 0)
        --scouted_;
    else
        scout_at_ = window_start_ + size;
    window_start_ += size;
    offset_ += size;
    ++entries_;
}

void entry_reader::hand_passed()
{
    if (passed_count_ == 0)
        return;
    const uint64_t count = passed_count_;
    passed_count_ = 0;
    const size_t size = passed_size_;
    passed_size_ = 0;
    passed_(window_.data() + passed_at_, size, count);
}

void entry_reader::look_ahead()
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(window_.data());
    while (scouted_ < scout_distance) {
        kwi::detail::entry_view entry;
        if (!kwi::detail::view_entry(bytes + scout_at_, window_end_ - scout_at_, &entry))
            return;
        // The entry being handed out is entries_ - 1, counted already; those
        // seen beyond it follow.
        scout_(borrow_entry(entry, bytes + scout_at_).auth, entries_ + scouted_);
        scout_at_ += entry.size;
        ++scouted_;
    }
}

// Room for the whole file and its end, when that is less than the window.
size_t entry_reader::first_window_size() const
{
    if (status_.size >= window_bytes)
        return window_bytes;
    const size_t room = static_cast<size_t>(status_.size) + 1;
    return std::min(window_bytes, (room + small_window_step - 1) / small_window_step * small_window_step);
}

// Moves the unread bytes to the window's start and reads after them; false
// when nothing more comes. The window holds the longest entry with a read's
// worth to spare, so an entry that is not whole in it always gets room.
bool entry_reader::refill_window()
{
    if (reads_ended_)
        return false;
    if (before_moving_)
        before_moving_();
    const size_t unread = window_end_ - window_start_;
    memmove(window_.data(), window_.data() + window_start_, unread);
    scout_at_ -= window_start_;
    window_start_ = 0;
    window_end_ = unread;
    if (unread == window_.size() && unread < window_bytes) {
        // The file grew past its size when opened: the window it was sized by is full.
        window_.grow(window_bytes, unread);
        window_filled_ = unread;
    }
    // Read straight from the descriptor: the stream's buffer would keep a
    // copy of the bytes, and is left to next().
    while (window_end_ < window_.size()) {
        const int64_t got = os::read_some(fileno(file_), window_.data() + window_end_,
                                          window_.size() - window_end_);
        if (got <= 0) {
            reads_ended_ = true;
            read_failed_ = got < 0;
            if (read_failed_)
                end_.error = errno;  // kept now: the entries before the failure are handled first
            break;
        }
        window_end_ += static_cast<size_t>(got);
        window_filled_ = std::max(window_filled_, window_end_);
    }
    return window_end_ > unread;
}

void entry_reader::require_whole(bool drop_tail) const
{
    switch (end_.kind) {
    case read_end::clean:
        return;
    case read_end::read_error:
        fail(status_file, name_ + ": read failed: " + cause(end_.error));
    case read_end::out_of_memory:
        fail(status_file, name_ + ": out of memory while reading entry "
                              + std::to_string(entries_) + "; nothing was changed");
    case read_end::damaged_tail:
        if (drop_tail)
            return;
        fail(status_file, name_ + ": the " + std::to_string(end_.bytes) + " bytes from offset "
                              + std::to_string(end_.offset)
                              + " on are not a whole entry; --force drops them");
    }
}

}  // namespace kwi_tool
