// The entry reader. An entry is assembled in a local record and the record
// handed out is allocated only once every item has been read, so a half-read
// entry never escapes.
#include <stdlib.h>

#include "byte_order.h"
#include "entry.h"
#include "platform.h"

namespace {

using kwi::platform::read_items;
using kwi::platform::secure_zero;

// Outputs are left untouched whenever these return 0.
int read_u16_be(uint16_t *value, FILE *file)
{
    unsigned char file_short[2];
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

}  // namespace

extern "C" KWI_API KwiAuth *KwiReadAuth(FILE *file) noexcept
{
    KwiAuth local = {};
    kwi::platform::stream_lock lock(file);
    const bool whole = read_u16_be(&local.family, file)
        && read_counted_bytes(&local.address_length, &local.address, file)
        && read_counted_bytes(&local.selector_length, &local.selector, file)
        && read_counted_bytes(&local.name_length, &local.name, file)
        && read_counted_bytes(&local.data_length, &local.data, file);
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
