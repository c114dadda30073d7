// SPDX-License-Identifier: MIT
// Where an encoded entry's items lie in a run of bytes: the family, then
// four counted strings (address, selector, name, data), each a 16-bit count
// and that many bytes. The reader decodes an entry its stream's buffer holds
// from this view; the kwi command passes entries through a rewrite with it.
#ifndef KWI_SRC_ENTRY_LAYOUT_H
#define KWI_SRC_ENTRY_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#include "byte_order.h"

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

// Reads the count at `at` and checks that the bytes it counts are there;
// false when `end` comes first.
inline bool view_counted(const unsigned char *&at, const unsigned char *end, counted_view *string)
{
    if (static_cast<size_t>(end - at) < entry_count_bytes)
        return false;
    string->length = load_u16_be(at);
    at += entry_count_bytes;
    if (static_cast<size_t>(end - at) < string->length)
        return false;
    string->bytes = at;
    at += string->length;
    return true;
}

// Whether the `available` bytes at `bytes` begin with a whole entry; if so,
// `entry` says where its items lie. Nothing is copied.
inline bool view_entry(const unsigned char *bytes, size_t available, entry_view *entry)
{
    if (available < entry_min_bytes)
        return false;
    const unsigned char *const end = bytes + available;
    const unsigned char *at = bytes + entry_count_bytes;
    if (!view_counted(at, end, &entry->address) || !view_counted(at, end, &entry->selector)
        || !view_counted(at, end, &entry->name) || !view_counted(at, end, &entry->data))
        return false;
    entry->family = load_u16_be(bytes);
    entry->size = static_cast<size_t>(at - bytes);
    return true;
}

}  // namespace kwi::detail

#endif
