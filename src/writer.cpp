// SPDX-License-Identifier: MIT
// The entry writer: nothing allocated, nothing buffered of its own, nothing
// rolled back. When the stream's buffer has room for the whole entry it is
// encoded there in one step; otherwise it goes as nine stream requests, one
// per item, stopping at the first the stream does not take in full.
#include <string.h>

#include "byte_order.h"
#include "copy_bytes.h"
#include "entry_layout.h"
#include "kwi.h"
#include "platform.h"

namespace {

constexpr size_t count_bytes = kwi::detail::entry_count_bytes;

int write_u16_be(uint16_t value, FILE *file)
{
    unsigned char file_short[count_bytes];
    kwi::detail::store_u16_be(value, file_short);
    return kwi::platform::write_items(file_short, sizeof file_short, 1, file) == 1;
}

int write_counted_bytes(uint16_t length, const char *bytes, FILE *file)
{
    if (!write_u16_be(length, file))
        return 0;
    // Made for an empty string too: zero items read nothing and succeed.
    return kwi::platform::write_items(bytes, 1, length, file) == length;
}

KWI_ALWAYS_INLINE unsigned char *put_counted_bytes(unsigned char *out, uint16_t length, const char *bytes)
{
    kwi::detail::store_u16_be(length, out);
    out += count_bytes;
    if (length != 0)
        kwi::detail::copy_bytes(out, bytes, length);
    return out + length;
}

bool write_whole_to_buffer(FILE *file, const KwiAuth *auth)
{
    const size_t bytes = kwi::detail::entry_min_bytes + size_t{auth->address_length}
        + auth->selector_length + auth->name_length + auth->data_length;
    unsigned char *out = kwi::platform::reserve_buffered(file, bytes);
    if (out == nullptr)
        return false;
    kwi::detail::store_u16_be(auth->family, out);
    out += count_bytes;
    out = put_counted_bytes(out, auth->address_length, auth->address);
    out = put_counted_bytes(out, auth->selector_length, auth->selector);
    out = put_counted_bytes(out, auth->name_length, auth->name);
    put_counted_bytes(out, auth->data_length, auth->data);
    kwi::platform::commit_buffered(file, bytes);
    return true;
}

}  // namespace

extern "C" KWI_API int KwiWriteAuth(FILE *file, const KwiAuth *auth) noexcept
{
    kwi::platform::stream_lock lock(file);
    if (write_whole_to_buffer(file, auth))
        return 1;
    return write_u16_be(auth->family, file)
        && write_counted_bytes(auth->address_length, auth->address, file)
        && write_counted_bytes(auth->selector_length, auth->selector, file)
        && write_counted_bytes(auth->name_length, auth->name, file)
        && write_counted_bytes(auth->data_length, auth->data, file);
}
