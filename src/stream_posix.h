// Stream requests on POSIX systems: the stream's own lock is taken once per
// entry, so each item goes through the unlocked forms.
#ifndef KWI_SRC_STREAM_POSIX_H
#define KWI_SRC_STREAM_POSIX_H

#include <stdio.h>
#include <string.h>

namespace kwi::platform {

inline void lock_stream(FILE *file) { flockfile(file); }
inline void unlock_stream(FILE *file) { funlockfile(file); }

// fread and fwrite for a stream whose lock the caller holds. With the GNU C
// library an item that the stream's buffer already holds, or has room for,
// is copied inline, the way that library's own getc and putc macros do;
// everything else (an unbuffered or line-buffered stream, a buffer to
// refill or flush, an error) goes through the full request.
inline size_t read_items(void *buffer, size_t size, size_t count, FILE *file)
{
#if defined(__GLIBC__)
    const size_t bytes = size * count;
    if (bytes != 0 && static_cast<size_t>(file->_IO_read_end - file->_IO_read_ptr) >= bytes) {
        memcpy(buffer, file->_IO_read_ptr, bytes);
        file->_IO_read_ptr += bytes;
        return count;
    }
#endif
    return fread_unlocked(buffer, size, count, file);
}

inline size_t write_items(const void *buffer, size_t size, size_t count, FILE *file)
{
#if defined(__GLIBC__)
    const size_t bytes = size * count;
    if (bytes != 0 && static_cast<size_t>(file->_IO_write_end - file->_IO_write_ptr) > bytes) {
        memcpy(file->_IO_write_ptr, buffer, bytes);
        file->_IO_write_ptr += bytes;
        return count;
    }
#endif
    return fwrite_unlocked(buffer, size, count, file);
}

}  // namespace kwi::platform

#endif
