// SPDX-License-Identifier: MIT
// Stream requests with the Windows C runtime: its stream lock is recursive,
// so holding it for the entry makes each item's own locking cheap.
#ifndef KWI_SRC_PLATFORM_STREAM_WINDOWS_H
#define KWI_SRC_PLATFORM_STREAM_WINDOWS_H

#include <stdio.h>

namespace kwi::platform {

inline void lock_stream(FILE *file) { _lock_file(file); }
inline void unlock_stream(FILE *file) { _unlock_file(file); }

inline size_t read_items(void *buffer, size_t size, size_t count, FILE *file)
{
    return fread(buffer, size, count, file);
}

inline size_t write_items(const void *buffer, size_t size, size_t count, FILE *file)
{
    return fwrite(buffer, size, count, file);
}

// This C library's stream buffer is not reachable: entries go item by item.
inline const unsigned char *peek_buffered(FILE *, size_t *available)
{
    *available = 0;
    return nullptr;
}
inline void consume_buffered(FILE *, size_t) {}
inline unsigned char *reserve_buffered(FILE *, size_t) { return nullptr; }
inline void commit_buffered(FILE *, size_t) {}

}  // namespace kwi::platform

#endif
