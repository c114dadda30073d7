// SPDX-License-Identifier: MIT
// Stream requests with the GNU C library: the stream's own lock is taken
// once per entry (when a second thread could reach the stream), each item goes through the unlocked forms, and an item
// that the stream's buffer already holds, or has room for, is copied inline,
// the way that library's own getc and putc macros do; so is a whole entry,
// when the buffer holds all of it or has room for it. Everything else (an
// unbuffered or line-buffered stream, a buffer to refill or flush, an error)
// goes through the full request.
#ifndef KWI_SRC_PLATFORM_STREAM_GLIBC_H
#define KWI_SRC_PLATFORM_STREAM_GLIBC_H

#include <stdio.h>
#include <string.h>
#include <sys/single_threaded.h>

namespace kwi::platform {

inline void lock_stream(FILE *file) { flockfile(file); }
inline void unlock_stream(FILE *file) { funlockfile(file); }

// No other thread can reach the stream while the process has one: the
// library clears this flag when a second thread starts, never sets it
// again, and its own getc and putc skip their locks while it stands.
inline bool stream_may_be_shared(const FILE *) { return !__libc_single_threaded; }

// Reading may take the buffer's last byte: getc's own test is
// read_ptr < read_end, and an emptied buffer is refilled by the next
// request. Writing keeps at least one byte of room, so the inline path never
// fills the buffer: a buffer about to become full is left to fwrite, where
// the C library decides when to flush it.
inline size_t buffered_bytes(const FILE *file)
{
    return static_cast<size_t>(file->_IO_read_end - file->_IO_read_ptr);
}

inline size_t buffer_room(const FILE *file)
{
    return static_cast<size_t>(file->_IO_write_end - file->_IO_write_ptr);
}

// The bytes the stream's buffer holds now, for a reader that takes a whole
// entry from there in one step (peek, then consume).
inline const unsigned char *peek_buffered(FILE *file, size_t *available)
{
    *available = buffered_bytes(file);
    return reinterpret_cast<const unsigned char *>(file->_IO_read_ptr);
}

inline void consume_buffered(FILE *file, size_t bytes) { file->_IO_read_ptr += bytes; }

// Room in the stream's buffer for `bytes` written in one step, or null; the
// writer then calls commit_buffered with what it wrote there.
inline unsigned char *reserve_buffered(FILE *file, size_t bytes)
{
    if (buffer_room(file) <= bytes)
        return nullptr;
    return reinterpret_cast<unsigned char *>(file->_IO_write_ptr);
}

inline void commit_buffered(FILE *file, size_t bytes) { file->_IO_write_ptr += bytes; }

inline size_t read_items(void *buffer, size_t size, size_t count, FILE *file)
{
    const size_t bytes = size * count;
    if (bytes != 0 && buffered_bytes(file) >= bytes) {
        memcpy(buffer, file->_IO_read_ptr, bytes);
        file->_IO_read_ptr += bytes;
        return count;
    }
    return fread_unlocked(buffer, size, count, file);
}

inline size_t write_items(const void *buffer, size_t size, size_t count, FILE *file)
{
    const size_t bytes = size * count;
    if (bytes != 0 && buffer_room(file) > bytes) {
        memcpy(file->_IO_write_ptr, buffer, bytes);
        file->_IO_write_ptr += bytes;
        return count;
    }
    return fwrite_unlocked(buffer, size, count, file);
}

}  // namespace kwi::platform

#endif
