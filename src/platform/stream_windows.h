// SPDX-License-Identifier: MIT
// Stream requests with the Windows C runtime: its stream lock is recursive,
// so holding it for the entry makes each item's own locking cheap.
#ifndef KWI_SRC_PLATFORM_STREAM_WINDOWS_H
#define KWI_SRC_PLATFORM_STREAM_WINDOWS_H

#include <stdio.h>

#include "stream_item_by_item.h"

namespace kwi::platform {

inline void lock_stream(FILE *file) { _lock_file(file); }
inline void unlock_stream(FILE *file) { _unlock_file(file); }
inline bool stream_may_be_shared(const FILE *) { return true; }

inline size_t read_items(void *buffer, size_t size, size_t count, FILE *file)
{
    return fread(buffer, size, count, file);
}

inline size_t write_items(const void *buffer, size_t size, size_t count, FILE *file)
{
    return fwrite(buffer, size, count, file);
}

}  // namespace kwi::platform

#endif
