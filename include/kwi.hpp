// SPDX-License-Identifier: MIT
// kwi.hpp - the Kwi library for C++17: owned entries, a range over a
// stream's entries, string_view lookups and a lock guard. Header-only, built
// on kwi.h alone. What throws: file_lock::acquire_or_throw throws
// kwi::lock_error; file_name() and get_best_auth_by_addr() allocate (a copy
// of the path, the arrays of preferences) and so may throw std::bad_alloc,
// as may building the std::string a file_lock keeps. Everything else is
// noexcept.
#ifndef KWI_HPP
#define KWI_HPP

#include <stdint.h>
#include <stdio.h>

#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kwi.h"

namespace kwi {

namespace detail {

struct dispose {
    void operator()(KwiAuth *auth) const noexcept { KwiDisposeAuth(auth); }
};

inline std::string_view view(const char *bytes, uint16_t length) noexcept
{
    return length == 0 ? std::string_view() : std::string_view(bytes, length);
}

// Lengths past 32 bits can equal no stored length: pass the largest, which
// cannot either.
inline uint32_t length_of(std::string_view s) noexcept
{
    return s.size() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s.size());
}

}  // namespace detail

// One entry, owned: released (data zeroed) when the object goes.
class auth {
public:
    auth() noexcept = default;
    explicit auth(KwiAuth *owned) noexcept : entry_(owned) {}

    explicit operator bool() const noexcept { return entry_ != nullptr; }
    // The record itself and its fields: for a non-empty auth only (test it
    // first; an empty one has no record to look at).
    const KwiAuth &get() const noexcept { return *entry_; }
    KwiAuth *release() noexcept { return entry_.release(); }

    uint16_t family() const noexcept { return entry_->family; }
    std::string_view address() const noexcept
    {
        return detail::view(entry_->address, entry_->address_length);
    }
    std::string_view selector() const noexcept
    {
        return detail::view(entry_->selector, entry_->selector_length);
    }
    std::string_view name() const noexcept
    {
        return detail::view(entry_->name, entry_->name_length);
    }
    std::string_view data() const noexcept
    {
        return detail::view(entry_->data, entry_->data_length);
    }

private:
    std::unique_ptr<KwiAuth, detail::dispose> entry_;
};

// Reads one entry; an empty auth at the end, on a damaged entry, or for a
// null stream.
inline auth read(FILE *file) noexcept
{
    return file != nullptr ? auth(KwiReadAuth(file)) : auth();
}

// Writes one entry; true when the stream took all of it, false for a null
// stream or an empty auth, which write nothing.
inline bool write(FILE *file, const KwiAuth &entry) noexcept
{
    return file != nullptr && KwiWriteAuth(file, &entry) == 1;
}
inline bool write(FILE *file, const auth &entry) noexcept
{
    return entry && write(file, entry.get());
}

// The entries of a stream, read one at a time:
//     for (kwi::auth e : kwi::entries(f)) ...
// The range ends at the end of the stream or at the first entry that cannot
// be read; feof and ferror on the stream tell which (a damaged tail reads as
// the end: compare the stream's position with the file's size). It is a
// single pass over the stream, but begin() reads the first entry only once
// and keeps it until it is taken, so a test of emptiness
// (`r.begin() == r.end()`) followed by a loop over `r` loses nothing. A null
// stream is an empty range.
class entries {
public:
    explicit entries(FILE *file) noexcept : file_(file) {}
    entries(const entries &) = delete;
    entries &operator=(const entries &) = delete;

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = auth;
        using difference_type = std::ptrdiff_t;
        using pointer = const auth *;
        using reference = auth;

        iterator() noexcept = default;
        explicit iterator(entries *range) noexcept : range_(range) {}

        // Moves the entry out: dereference once per step.
        auth operator*() noexcept { return std::move(range_->current_); }
        iterator &operator++() noexcept
        {
            range_->advance();
            return *this;
        }
        // Every iterator of a range that has ended equals end().
        bool operator==(const iterator &other) const noexcept { return at_end() == other.at_end(); }
        bool operator!=(const iterator &other) const noexcept { return !(*this == other); }

    private:
        bool at_end() const noexcept { return range_ == nullptr || range_->file_ == nullptr; }
        entries *range_ = nullptr;
    };

    iterator begin() noexcept
    {
        if (!started_) {
            started_ = true;
            advance();
        }
        return iterator(this);
    }
    iterator end() noexcept { return iterator(); }

private:
    void advance() noexcept
    {
        current_ = read(file_);
        if (!current_)
            file_ = nullptr;
    }

    FILE *file_;
    auth current_;
    bool started_ = false;
};

// A copy of the authority file's path, or nullopt.
inline std::optional<std::string> file_name()
{
    const char *path = KwiFileName();
    return path ? std::optional<std::string>(path) : std::nullopt;
}

// The first entry that matches; an empty name matches any method.
inline auth get_auth_by_addr(uint32_t family, std::string_view address,
                             std::string_view selector, std::string_view name = {}) noexcept
{
    return auth(KwiGetAuthByAddr(family, detail::length_of(address), address.data(),
                                 detail::length_of(selector), selector.data(),
                                 detail::length_of(name), name.data()));
}

// The matching entry whose method stands earliest in `preferred`; with no
// preferences, the first that matches address and selector.
inline auth get_best_auth_by_addr(uint32_t family, std::string_view address,
                                  std::string_view selector,
                                  const std::vector<std::string_view> &preferred)
{
    std::vector<const char *> names;
    std::vector<uint32_t> lengths;
    names.reserve(preferred.size());
    lengths.reserve(preferred.size());
    for (std::string_view p : preferred) {
        names.push_back(p.data());
        lengths.push_back(detail::length_of(p));
    }
    const auto count = preferred.size() > INT32_MAX ? INT32_MAX : static_cast<int32_t>(preferred.size());
    return auth(KwiGetBestAuthByAddr(family, detail::length_of(address), address.data(),
                                     detail::length_of(selector), selector.data(), count,
                                     names.data(), lengths.data()));
}

inline auth get_best_auth_by_addr(uint32_t family, std::string_view address,
                                  std::string_view selector,
                                  std::initializer_list<std::string_view> preferred)
{
    return get_best_auth_by_addr(family, address, selector,
                                 std::vector<std::string_view>(preferred));
}

// Thrown only by file_lock::acquire_or_throw.
class lock_error : public std::runtime_error {
public:
    explicit lock_error(const std::string &what, int status)
        : std::runtime_error(what), status_(status) {}
    // KWI_LOCK_TIMEOUT or KWI_LOCK_ERROR.
    int status() const noexcept { return status_; }

private:
    int status_;
};

// Holds the lock on an authority file for its life: the destructor unlocks
// only when this guard took the lock.
class file_lock {
public:
    enum class outcome { locked, timed_out, failed };

    file_lock(std::string file_name, int32_t retries, int32_t wait_seconds,
              int32_t stale_seconds)
        : file_name_(std::move(file_name)),
          status_(KwiLockAuth(file_name_.c_str(), retries, wait_seconds, stale_seconds)),
          held_(status_ == KWI_LOCK_SUCCESS)
    {
    }
    ~file_lock() { unlock(); }
    file_lock(const file_lock &) = delete;
    file_lock &operator=(const file_lock &) = delete;
    file_lock(file_lock &&other) noexcept
        : file_name_(std::move(other.file_name_)), status_(other.status_), held_(other.held_)
    {
        other.held_ = false;
    }

    static file_lock acquire_or_throw(std::string file_name, int32_t retries,
                                      int32_t wait_seconds, int32_t stale_seconds)
    {
        file_lock lock(std::move(file_name), retries, wait_seconds, stale_seconds);
        if (!lock.owns_lock())
            throw lock_error(lock.result() == outcome::timed_out
                                 ? "the authority file's lock stayed busy"
                                 : "the authority file's lock cannot be taken",
                             lock.status_);
        return lock;
    }

    bool owns_lock() const noexcept { return held_; }
    // What the attempt to lock gave, whether or not the lock is still held.
    outcome result() const noexcept
    {
        return status_ == KWI_LOCK_SUCCESS   ? outcome::locked
               : status_ == KWI_LOCK_TIMEOUT ? outcome::timed_out
                                             : outcome::failed;
    }
    const std::string &file_name() const noexcept { return file_name_; }

    // Releases the lock now, if this guard holds it.
    void unlock() noexcept
    {
        if (held_)
            KwiUnlockAuth(file_name_.c_str());
        held_ = false;
    }

private:
    std::string file_name_;
    int status_;
    bool held_;
};

}  // namespace kwi

#endif
