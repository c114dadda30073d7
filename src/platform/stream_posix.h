// SPDX-License-Identifier: MIT
// Stream requests with any POSIX C library: the stream's own lock is taken
// once per entry, and each item goes through the unlocked request where the
// C library has one (found at configure time), else through the locked one,
// whose lock is then already held and recursive.
#ifndef KWI_SRC_PLATFORM_STREAM_POSIX_H
#define KWI_SRC_PLATFORM_STREAM_POSIX_H

#include <stdio.h>

#include "kwi_config.h"

namespace kwi::platform {

inline void lock_stream(FILE *file) { flockfile(file); }
inline void unlock_stream(FILE *file) { funlockfile(file); }

inline size_t read_items(void *buffer, size_t size, size_t count, FILE *file)
{
#if KWI_HAVE_FREAD_UNLOCKED
    return fread_unlocked(buffer, size, count, file);
#else
    return fread(buffer, size, count, file);
#endif
}

inline size_t write_items(const void *buffer, size_t size, size_t count, FILE *file)
{
#if KWI_HAVE_FWRITE_UNLOCKED
    return fwrite_unlocked(buffer, size, count, file);
#else
    return fwrite(buffer, size, count, file);
#endif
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
