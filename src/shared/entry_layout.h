// SPDX-License-Identifier: MIT
// Where an encoded entry's items lie in a run of bytes: the family, then
// four counted strings (address, selector, name, data), each a 16-bit count
// and that many bytes. The reader decodes an entry its stream's buffer holds
// from this view; the kwi command passes entries through a rewrite with it.
#ifndef KWI_SRC_SHARED_ENTRY_LAYOUT_H
#define KWI_SRC_SHARED_ENTRY_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#include "byte_order.h"
#include "compiler_hints.h"

namespace kwi::detail {

constexpr size_t entry_count_bytes = 2;
// The family and the four counts: the fewest bytes an entry takes.
constexpr size_t entry_min_bytes = entry_count_bytes * 5;
// The most: every string at its longest.
constexpr size_t entry_max_bytes = entry_min_bytes + 4 * size_t{UINT16_MAX};

// A counted string seen in place; `bytes` points just past its count.
struct counted_view {
    uint16_t length;
    const unsigned char *bytes;
};

struct entry_view {
    uint16_t family;
    counted_view address, selector, name, data;
    size_t size;  // the whole entry's bytes
};

// Reads the count at `offset` and says where its bytes lie; false when the
// count itself is not within `available`. Whether the bytes it counts are
// there is left to the next count, or for the data to view_entry: offsets
// only grow, so one test a string suffices, and four strings at their
// longest come to under 2^19, so an offset cannot overflow.
KWI_ALWAYS_INLINE bool view_counted(const unsigned char *bytes, size_t available, size_t &offset,
                                    counted_view *string)
{
    if (offset + entry_count_bytes > available)
        return false;
    string->length = load_u16_be(bytes + offset);
    offset += entry_count_bytes;
    string->bytes = bytes + offset;
    offset += string->length;
    return true;
}

// Whether the `available` bytes at `bytes` begin with a whole entry; if so,
// `entry` says where its items lie. Nothing is copied.
KWI_ALWAYS_INLINE bool view_entry(const unsigned char *bytes, size_t available,
                                  entry_view *entry)
{
    size_t offset = entry_count_bytes;  // past the family
    if (!view_counted(bytes, available, offset, &entry->address)
        || !view_counted(bytes, available, offset, &entry->selector)
        || !view_counted(bytes, available, offset, &entry->name)
        || !view_counted(bytes, available, offset, &entry->data) || offset > available)
        return false;
    entry->family = load_u16_be(bytes);
    entry->size = offset;
    return true;
}

}  // namespace kwi::detail

#endif
