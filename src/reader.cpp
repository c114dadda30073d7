// SPDX-License-Identifier: MIT
// The entry reader. An entry is assembled in a local record and the record
// handed out is allocated only once every item has been read, so a half-read
// entry never escapes.
//
// When the stream's buffer already holds the whole entry, it is decoded
// there in one step; otherwise item by item, one request per item. Both
// make the same allocations in the same order and leave the stream at the
// same place on every failure.
#include <stdlib.h>
#include <string.h>

#include "byte_order.h"
#include "copy_bytes.h"
#include "entry.h"
#include "platform.h"

namespace {

using kwi::platform::read_items;
using kwi::platform::secure_zero;

constexpr size_t string_count = 4;  // address, selector, name, data
constexpr size_t count_bytes = 2;

// Outputs are left untouched whenever these return 0.
int read_u16_be(uint16_t *value, FILE *file)
{
    unsigned char file_short[count_bytes];
    // A lone byte before the end stays consumed.
    if (read_items(file_short, sizeof file_short, 1, file) != 1)
        return 0;
    *value = kwi::detail::load_u16_be(file_short);
    return 1;
}

int read_counted_bytes(uint16_t *length, char **bytes, FILE *file)
{
    uint16_t len;
    if (!read_u16_be(&len, file))
        return 0;
    char *block = nullptr;
    if (len != 0) {
        // On failure the count is consumed, the bytes are not.
        block = static_cast<char *>(malloc(len));
        if (block == nullptr)
            return 0;
        if (read_items(block, 1, len, file) != len) {
            // Whatever field it was meant for, a damaged entry's bytes may
            // be secret: clear the whole block, filled or not.
            secure_zero(block, len);
            free(block);
            return 0;
        }
    }
    *length = len;
    *bytes = block;
    return 1;
}

bool read_items_one_by_one(KwiAuth *local, FILE *file)
{
    return read_u16_be(&local->family, file)
        && read_counted_bytes(&local->address_length, &local->address, file)
        && read_counted_bytes(&local->selector_length, &local->selector, file)
        && read_counted_bytes(&local->name_length, &local->name, file)
        && read_counted_bytes(&local->data_length, &local->data, file);
}

enum class from_buffer { not_whole, read, out_of_memory };

// Decodes the entry in place when the stream's buffer holds all of it: the
// counts are peeked first, and nothing is consumed unless they all fit.
// Out of memory, the stream is left just after the count of the string whose
// block could not be had, as the item-by-item reader leaves it.
from_buffer read_whole_from_buffer(KwiAuth *local, FILE *file)
{
    size_t available;
    const unsigned char *bytes = kwi::platform::peek_buffered(file, &available);
    if (available < count_bytes * (1 + string_count))
        return from_buffer::not_whole;
    uint16_t lengths[string_count];
    size_t starts[string_count];
    size_t at = count_bytes;
    for (size_t i = 0; i < string_count; ++i) {
        if (available - at < count_bytes)
            return from_buffer::not_whole;
        lengths[i] = kwi::detail::load_u16_be(bytes + at);
        at += count_bytes;
        if (available - at < lengths[i])
            return from_buffer::not_whole;
        starts[i] = at;
        at += lengths[i];
    }
    local->family = kwi::detail::load_u16_be(bytes);
    uint16_t *const length_fields[string_count] = {
        &local->address_length, &local->selector_length, &local->name_length,
        &local->data_length};
    char **const fields[string_count] = {&local->address, &local->selector, &local->name,
                                         &local->data};
    for (size_t i = 0; i < string_count; ++i) {
        if (lengths[i] == 0)
            continue;
        auto *block = static_cast<char *>(malloc(lengths[i]));
        if (block == nullptr) {
            kwi::platform::consume_buffered(file, starts[i]);
            return from_buffer::out_of_memory;
        }
        kwi::detail::copy_bytes(block, bytes + starts[i], lengths[i]);
        *length_fields[i] = lengths[i];
        *fields[i] = block;
    }
    kwi::platform::consume_buffered(file, at);
    return from_buffer::read;
}

}  // namespace

extern "C" KWI_API KwiAuth *KwiReadAuth(FILE *file) noexcept
{
    KwiAuth local = {};
    kwi::platform::stream_lock lock(file);
    const from_buffer buffered = read_whole_from_buffer(&local, file);
    const bool whole = buffered == from_buffer::read
        || (buffered == from_buffer::not_whole && read_items_one_by_one(&local, file));
    if (whole) {
        auto *record = static_cast<KwiAuth *>(malloc(sizeof(KwiAuth)));
        if (record != nullptr) {
            *record = local;  // the strings move, they are not copied
            return record;
        }
    }
    kwi::detail::release_strings(&local);
    return nullptr;
}
