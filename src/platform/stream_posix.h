// SPDX-License-Identifier: MIT
// Stream requests with any POSIX C library: the stream's own lock is taken
// once per entry, and each item goes through the unlocked request where the
// C library has one (found at configure time), else through the locked one,
// whose lock is then already held and recursive.
#ifndef KWI_SRC_PLATFORM_STREAM_POSIX_H
#define KWI_SRC_PLATFORM_STREAM_POSIX_H

#include <stdio.h>

#include "stream_item_by_item.h"

#include "kwi_config.h"

namespace kwi::platform {

inline void lock_stream(FILE *file) { flockfile(file); }
inline void unlock_stream(FILE *file) { funlockfile(file); }
inline bool stream_may_be_shared(const FILE *) { return true; }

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

}  // namespace kwi::platform

#endif
