// The entry writer: nine stream requests per entry, nothing allocated,
// nothing buffered, nothing rolled back.
#include "byte_order.h"
#include "kwi.h"
#include "platform.h"

namespace {

int write_u16_be(uint16_t value, FILE *file)
{
    unsigned char file_short[2];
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

}  // namespace

extern "C" KWI_API int KwiWriteAuth(FILE *file, const KwiAuth *auth) noexcept
{
    kwi::platform::stream_lock lock(file);
    return write_u16_be(auth->family, file)
        && write_counted_bytes(auth->address_length, auth->address, file)
        && write_counted_bytes(auth->selector_length, auth->selector, file)
        && write_counted_bytes(auth->name_length, auth->name, file)
        && write_counted_bytes(auth->data_length, auth->data, file);
}
