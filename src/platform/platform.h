// SPDX-License-Identifier: MIT
// The few operating-system services Kwi needs, each named for what it
// promises. linux.cpp (Linux, with the GNU C library or musl) and
// windows.cpp (the Windows C runtime) implement them; the stream helpers
// are inline, in the stream_*.h header that fits the C library.
#ifndef KWI_SRC_PLATFORM_PLATFORM_H
#define KWI_SRC_PLATFORM_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "move_no_replace.h"
#include "secure_zero.h"

namespace kwi::platform {

// True when the calling process may read `path`.
bool readable(const char *path);

// Opens `path` for untranslated reading; the descriptor is not inherited by
// programs the process starts. Where a file that is being replaced cannot
// be opened for that moment (Windows), waits for the new one, briefly, so
// that a reader finds the old file or the new one, never neither. Null on
// failure.
FILE *open_for_reading(const char *path);

// The bytes a malloc block may be used for, at least the size asked for.
size_t block_size(void *block);

// The library's one lock, which no caller ever waits for: taking it fails
// at once while another thread holds it. Thread checkers see it as the lock
// it is.
bool try_take_library_lock();
void release_library_lock();

// A block of whole pages of its own, outside the heap and the stack, for
// a buffer that holds secrets: freeing it leaves nothing in the heap, and
// a thread with the smallest stack can use it. Null when none can be had.
void *map_pages(size_t size);
// Returns a block from map_pages, of the same size, to the system.
void unmap_pages(void *pages, size_t size);

// Creates `path`, which must not exist, empty and owner read-write only, and
// closes it at once. Returns 0, or the error number of the failure.
int create_exclusive(const char *path);

// What the lock needs to know of a file name: which file it names and when
// that file was made or last changed status (a move counts), to the finest
// unit the file system keeps.
struct name_status {
    uint64_t device;
    uint64_t file;  // the file's number on its device; 0 where unknown
    int64_t change_seconds;  // since the epoch
    int64_t change_nanoseconds;
};

// The status of the name `path` itself: a symbolic link is described, not
// followed, so a dangling one has a status too. False when nothing has
// that name.
bool status_of_name(const char *path, name_status *status);

// Seconds since the epoch.
int64_t current_time();

// Gives the file `from` the further name `to`, which must not exist.
// Returns 0 or the error number (EEXIST where `to` exists, ENOENT where
// `from` does not).
int make_link(const char *from, const char *to);

// The calling process's number.
uint64_t process_number();

// Removes one file name; a missing file is no error and nothing is reported.
void remove_file(const char *path);

// Sets a file's times to now, not through a symbolic link, where the times
// judged are ones a move can leave as they were (some network file
// systems keep a moved file's): a lock's age then counts from its taking.
// Nothing is reported.
void refresh_times(const char *path);

// Suspends the calling thread for `milliseconds`, the whole time even when
// signals arrive.
void sleep_ms(uint64_t milliseconds);

// Runs `handler` once, when the library is unloaded or the process ends.
void call_at_unload(void (*handler)());

}  // namespace kwi::platform

// Stream requests are made for every item of an entry, so they are inline:
// lock_stream, unlock_stream, stream_may_be_shared, read_items and
// write_items.
#if defined(_WIN32)
#include "stream_windows.h"
#elif defined(__GLIBC__)
#include "stream_glibc.h"
#else
#include "stream_posix.h"
#endif

namespace kwi::platform {

// Holds a stream's own lock for the life of the guard, so that one entry's
// items stay together against other threads and each item's own locking is
// skipped or cheap. It is the lock every stream request takes anyway, not
// one of Kwi's, and it is not taken where no other thread can come.
class stream_lock {
public:
    explicit stream_lock(FILE *file) : file_(stream_may_be_shared(file) ? file : nullptr)
    {
        if (file_ != nullptr)
            lock_stream(file_);
    }
    ~stream_lock()
    {
        if (file_ != nullptr)
            unlock_stream(file_);
    }
    stream_lock(const stream_lock &) = delete;
    stream_lock &operator=(const stream_lock &) = delete;

private:
    FILE *file_;  // null when the lock was not taken
};

}  // namespace kwi::platform

#endif
