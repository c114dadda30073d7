// SPDX-License-Identifier: MIT
// For C libraries whose stream buffer Kwi does not reach: no entry is ever
// taken from or put into the buffer in one step, so entries go item by item.
#ifndef KWI_SRC_PLATFORM_STREAM_ITEM_BY_ITEM_H
#define KWI_SRC_PLATFORM_STREAM_ITEM_BY_ITEM_H

#include <stddef.h>
#include <stdio.h>

namespace kwi::platform {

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
