// SPDX-License-Identifier: MIT
// Streams over memory that end or fail after a chosen number of bytes, and a
// record of every request the code under test made on them. They are
// unbuffered unless a buffer size is given: then the stream's own buffer
// (allocated here, never inside a watched call) stands between the code
// under test and the memory, as with a real file.
//
// The test executable defines fread, fwrite and their _unlocked forms and
// forwards them to the C library, noting each request made on a
// memory_stream: its kind, item size, item count and result.
#ifndef KWI_TESTS_SUPPORT_MEMORY_STREAM_H
#define KWI_TESTS_SUPPORT_MEMORY_STREAM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <memory>
#include <vector>

namespace kwi_test {

using bytes = std::vector<unsigned char>;

struct stream_request {
    enum kind_t { read, write } kind;
    size_t size;
    size_t count;
    size_t result;
    bool operator==(const stream_request &other) const
    {
        return kind == other.kind && size == other.size && count == other.count
            && result == other.result;
    }
};

enum class at_limit {
    end,    // the stream reports its end
    error,  // the stream's error indicator is set
};

class memory_stream {
public:
    // A stream that delivers `content`, but no more than `limit` bytes.
    static memory_stream reader(bytes content, size_t limit = SIZE_MAX,
                                at_limit how = at_limit::end, size_t buffer_size = 0);
    // A stream that takes up to `limit` bytes and then fails.
    static memory_stream writer(size_t limit = SIZE_MAX, size_t buffer_size = 0);

    memory_stream(memory_stream &&) noexcept;
    ~memory_stream();

    FILE *file() const;
    // Bytes the code under test has consumed, or handed over, so far: those
    // waiting in the stream's buffer count as consumed only once taken from
    // it, and as handed over as soon as they are in it.
    size_t position() const;
    // The bytes that reached memory: the stream's buffer is not flushed.
    const bytes &written() const;
    const std::vector<stream_request> &requests() const;
    void forget_requests();

    // For two threads on one unbuffered stream: a thread handed the first
    // bytes of an entry (a request that starts at a multiple of
    // `entry_size`) waits there, inside the entry, until another thread
    // makes a request of its own or `patience` has passed; `meetings` times
    // at most. While a whole entry is read or written under the stream's
    // lock, the other thread cannot come and each wait runs out; without
    // the lock the threads interleave inside an entry at every meeting.
    void meet_inside_entries(size_t entry_size, int meetings,
                             std::chrono::milliseconds patience = std::chrono::milliseconds(100));
    // How many of those waits another thread's request ended.
    int met() const;

    struct state;

private:
    explicit memory_stream(std::unique_ptr<state> s);
    std::unique_ptr<state> state_;
};

}  // namespace kwi_test

// With _FORTIFY_SOURCE and optimisation the GNU C library expands a read of
// a fixed size of at most 8 bytes (an entry's 16-bit counts) into inline
// byte reads of its own, so no request reaches a function the harness can
// see. Tests that count requests per item cannot run in such a build; the
// entries read are the same.
#if defined(__GLIBC__) && defined(_FORTIFY_SOURCE) && _FORTIFY_SOURCE > 0 && defined(__OPTIMIZE__)
#define KWI_REQUIRE_ONE_REQUEST_PER_ITEM()                                              \
    GTEST_SKIP() << "with _FORTIFY_SOURCE the C library reads 2-byte counts inline, " \
                    "byte by byte, where no request can be counted"
#else
#define KWI_REQUIRE_ONE_REQUEST_PER_ITEM() \
    do {                                   \
    } while (0)
#endif

#endif
