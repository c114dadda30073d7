// SPDX-License-Identifier: MIT
// Copies of the short strings an entry is made of. A call of memcpy with a
// size known only at run time costs more than the copy itself for strings
// of a few dozen bytes; copies of fixed sizes compile to plain moves.
#ifndef KWI_SRC_COPY_BYTES_H
#define KWI_SRC_COPY_BYTES_H

#include <stddef.h>
#include <string.h>

#include "compiler_hints.h"

namespace kwi::detail {

KWI_ALWAYS_INLINE void copy_bytes(void *to, const void *from, size_t size)
{
    auto *out = static_cast<unsigned char *>(to);
    const auto *in = static_cast<const unsigned char *>(from);
    // Two copies that may overlap cover every size in a band, so a size
    // costs one test of its band and two moves: 16 to 32 bytes (most
    // secrets and names) first, then 8 to 15, then 4 to 7. The tests are
    // unsigned, so a size below the band wraps round and fails them.
    if (size - 16 <= 16) {
        memcpy(out, in, 16);
        memcpy(out + size - 16, in + size - 16, 16);
    } else if (size - 8 < 8) {
        memcpy(out, in, 8);
        memcpy(out + size - 8, in + size - 8, 8);
    } else if (size - 4 < 4) {
        memcpy(out, in, 4);
        memcpy(out + size - 4, in + size - 4, 4);
    } else if (size > 32) {
        memcpy(out, in, size);
    } else if (size != 0) {
        // One to three bytes: the first, the middle and the last, with no
        // loop whose count the processor must guess.
        out[0] = in[0];
        out[size / 2] = in[size / 2];
        out[size - 1] = in[size - 1];
    }
}

}  // namespace kwi::detail

#endif
