// SPDX-License-Identifier: MIT
// kwi.hpp - the Kwi library for C++17: owned entries, a range over a
// stream's entries, string_view lookups and a lock guard. Header-only, built
// on kwi.h alone. What throws: file_lock::acquire_or_throw throws
// kwi::lock_error; file_name() and get_best_auth_by_addr() allocate (a copy
// of the path, the arrays of preferences) and so may throw std::bad_alloc,
// as may building the std::string a file_lock keeps. Everything else is
// noexcept. Objects are one thread's each; the functions may run in many.
#ifndef KWI_HPP
#define KWI_HPP

#if !defined(__cplusplus)
#error "kwi.hpp is C++: a C program includes kwi.h"
#elif (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#error "kwi.hpp needs C++17 or later"
#else

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>
#if __has_include(<version>)
#include <version>
#endif
#if defined(__cpp_lib_span)
#include <cstddef>
#include <span>
#endif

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

// A range whose elements convert to std::string_view (a std::string, a
// string view, a C string): not a string itself, whose elements are chars.
template <typename Range>
using names_in = std::enable_if_t<
    std::is_convertible_v<decltype(*std::begin(std::declval<const Range &>())), std::string_view>>;

#if !defined(_WIN32)
using process_id = pid_t;
inline process_id this_process() noexcept { return getpid(); }
#else
// No fork: every holder is the process that took the lock.
using process_id = int;
inline process_id this_process() noexcept { return 0; }
#endif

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
#if defined(__cpp_lib_span)
    // The secret as bytes.
    std::span<const std::byte> data_bytes() const noexcept
    {
        return std::as_bytes(std::span<const char>(entry_->data, entry_->data_length));
    }
#endif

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

// A record for write() made of the bytes of the views, which it borrows:
// it is never given to KwiDisposeAuth and lives no longer than they do.
// Nullopt when a view is longer than an entry's string may be (65535).
inline std::optional<KwiAuth> borrowed_record(uint16_t family, std::string_view address,
                                              std::string_view selector, std::string_view name,
                                              std::string_view data) noexcept
{
    constexpr size_t longest = 65535;
    if (address.size() > longest || selector.size() > longest || name.size() > longest
        || data.size() > longest)
        return std::nullopt;
    // KwiWriteAuth only reads the strings.
    auto bytes = [](std::string_view s) { return const_cast<char *>(s.data()); };
    KwiAuth record = {};
    record.family = family;
    record.address_length = static_cast<uint16_t>(address.size());
    record.address = bytes(address);
    record.selector_length = static_cast<uint16_t>(selector.size());
    record.selector = bytes(selector);
    record.name_length = static_cast<uint16_t>(name.size());
    record.name = bytes(name);
    record.data_length = static_cast<uint16_t>(data.size());
    record.data = bytes(data);
    return record;
}

// The entries of a stream, read one at a time, as an input range:
//     for (const kwi::auth &e : kwi::entries(f)) ...
//     for (kwi::auth e : kwi::entries(f)) ...  // takes each entry for good
// The range ends at the end of the stream or at the first entry that cannot
// be read; feof and ferror on the stream tell which (a damaged tail reads as
// the end: compare the stream's position with the file's size). The current
// entry lives in the range until the next step: dereferencing again gives
// the same entry, as a reference that may be moved from (a std::find_if
// finds, and `kwi::auth e = *it` then takes, the entry found). begin() reads
// the first entry only once, so a test of emptiness
// (`r.begin() == r.end()`) followed by a loop over `r` loses nothing. A
// null stream is an empty range. A range is one thread's: two threads that
// step one range race (each may use a range of its own, even on one
// stream).
class entries {
public:
    explicit entries(FILE *file) noexcept : file_(file) {}
    entries(const entries &) = delete;
    entries &operator=(const entries &) = delete;

    class iterator {
    public:
        using iterator_concept = std::input_iterator_tag;
        using iterator_category = std::input_iterator_tag;
        using value_type = auth;
        using difference_type = std::ptrdiff_t;
        using pointer = const auth *;
        using reference = auth &&;

        // What `it++` gives: the entry it stood on, taken out of the range.
        class taken {
        public:
            explicit taken(auth &&entry) noexcept : entry_(std::move(entry)) {}
            auth &&operator*() noexcept { return std::move(entry_); }

        private:
            auth entry_;
        };

        iterator() noexcept = default;
        explicit iterator(entries *range) noexcept : range_(range) {}

        reference operator*() const noexcept { return std::move(range_->current_); }
        pointer operator->() const noexcept { return &range_->current_; }
        iterator &operator++() noexcept
        {
            range_->advance();
            return *this;
        }
        taken operator++(int) noexcept
        {
            taken before(std::move(range_->current_));
            range_->advance();
            return before;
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

// The matching entry whose method stands earliest in `preferred`, any
// range of names that convert to std::string_view (a std::vector or
// std::array of strings or views, a std::span); with no preferences, the
// first that matches address and selector.
template <typename Names, typename = detail::names_in<Names>>
inline auth get_best_auth_by_addr(uint32_t family, std::string_view address,
                                  std::string_view selector, const Names &preferred)
{
    std::vector<const char *> names;
    std::vector<uint32_t> lengths;
    for (const auto &each : preferred) {
        const std::string_view name = each;
        names.push_back(name.data());
        lengths.push_back(detail::length_of(name));
    }
    const auto count = names.size() > INT32_MAX ? INT32_MAX : static_cast<int32_t>(names.size());
    return auth(KwiGetBestAuthByAddr(family, detail::length_of(address), address.data(),
                                     detail::length_of(selector), selector.data(), count,
                                     names.data(), lengths.data()));
}

inline auth get_best_auth_by_addr(uint32_t family, std::string_view address,
                                  std::string_view selector,
                                  std::initializer_list<std::string_view> preferred)
{
    return get_best_auth_by_addr<std::initializer_list<std::string_view>>(family, address,
                                                                          selector, preferred);
}

// Thrown only by file_lock::acquire_or_throw.
class lock_error : public std::runtime_error {
public:
    explicit lock_error(const std::string &what, int status)
        : std::runtime_error(what), status_(status) {}
    lock_error(const std::string &what, int status, int error_number, std::string file_name)
        : std::runtime_error(what), status_(status), error_number_(error_number),
          file_name_(std::move(file_name))
    {
    }
    // KWI_LOCK_TIMEOUT or KWI_LOCK_ERROR.
    int status() const noexcept { return status_; }
    // The failing step's errno for KWI_LOCK_ERROR, 0 when there was none (a
    // timeout, a path refused before any step).
    int error_number() const noexcept { return error_number_; }
    const std::string &file_name() const noexcept { return file_name_; }

private:
    int status_;
    int error_number_ = 0;
    std::string file_name_;
};

// Holds the lock on an authority file for its life: the destructor unlocks
// only when this guard took the lock, and only in the process that took it
// (a child forked meanwhile leaves the lock to its parent). On a timeout or
// an error the attempt's claim file stays, as KwiLockAuth leaves it: it goes
// stale like any other. A guard is one thread's, like any object that
// changes.
class file_lock {
public:
    enum class outcome { locked, timed_out, failed };

    file_lock(std::string file_name, int32_t retries, int32_t wait_seconds,
              int32_t stale_seconds)
        : file_name_(std::move(file_name))
    {
        // errno is read for this attempt only and left as the caller had it.
        const int caller_errno = errno;
        errno = 0;
        status_ = KwiLockAuth(file_name_.c_str(), retries, wait_seconds, stale_seconds);
        error_number_ = status_ == KWI_LOCK_ERROR ? errno : 0;
        errno = caller_errno;
        held_ = status_ == KWI_LOCK_SUCCESS;
    }
    ~file_lock() { unlock(); }
    file_lock(const file_lock &) = delete;
    file_lock &operator=(const file_lock &) = delete;
    // A guard made empty (holding nothing) takes over `other`'s lock.
    file_lock(file_lock &&other) noexcept { *this = std::move(other); }
    // Releases what this guard holds, then takes over `other`'s lock.
    file_lock &operator=(file_lock &&other) noexcept
    {
        if (this != &other) {
            unlock();
            file_name_ = std::move(other.file_name_);
            status_ = other.status_;
            error_number_ = other.error_number_;
            held_ = other.held_;
            owner_ = other.owner_;
            other.held_ = false;
        }
        return *this;
    }

    static file_lock acquire_or_throw(std::string file_name, int32_t retries,
                                      int32_t wait_seconds, int32_t stale_seconds)
    {
        file_lock lock(std::move(file_name), retries, wait_seconds, stale_seconds);
        if (!lock.owns_lock())
            throw lock_error(lock.describe_failure(), lock.status_, lock.error_number_,
                             lock.file_name_);
        return lock;
    }

    // True in the process that took the lock, until it is released.
    bool owns_lock() const noexcept { return held_ && owner_ == detail::this_process(); }
    // What the attempt to lock gave, whether or not the lock is still held.
    outcome result() const noexcept
    {
        return status_ == KWI_LOCK_SUCCESS   ? outcome::locked
               : status_ == KWI_LOCK_TIMEOUT ? outcome::timed_out
                                             : outcome::failed;
    }
    // The failing step's errno after outcome::failed, else 0.
    int error_number() const noexcept { return error_number_; }
    const std::string &file_name() const noexcept { return file_name_; }

    // Releases the lock now, if this guard holds it in this process.
    void unlock() noexcept
    {
        if (owns_lock())
            KwiUnlockAuth(file_name_.c_str());
        held_ = false;
    }

private:
    std::string describe_failure() const
    {
        std::string what = "the lock on " + file_name_;
        if (result() == outcome::timed_out)
            return what + " stayed busy";
        what += " cannot be taken";
        if (error_number_ != 0)
            what += ": " + std::generic_category().message(error_number_);
        return what;
    }

    std::string file_name_;
    int status_ = KWI_LOCK_ERROR;
    int error_number_ = 0;
    bool held_ = false;
    detail::process_id owner_ = detail::this_process();
};

}  // namespace kwi

#endif  // C++17 or later

#endif
