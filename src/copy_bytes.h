// SPDX-License-Identifier: MIT
// Copies of the short strings an entry is made of. A call of memcpy with a
// size known only at run time costs more than the copy itself for strings
// of a few dozen bytes; copies of fixed sizes compile to plain moves.
#ifndef KWI_SRC_COPY_BYTES_H
#define KWI_SRC_COPY_BYTES_H

#include <stddef.h>
#include <string.h>

namespace kwi::detail {

inline void copy_bytes(void *to, const void *from, size_t size)
{
    auto *out = static_cast<unsigned char *>(to);
    const auto *in = static_cast<const unsigned char *>(from);
    if (size > 32) {
        memcpy(out, in, size);
        return;
    }
    // Two copies that may overlap in the middle cover every size in a band.
    if (size >= 16) {
        memcpy(out, in, 16);
        memcpy(out + size - 16, in + size - 16, 16);
    } else if (size >= 8) {
        memcpy(out, in, 8);
        memcpy(out + size - 8, in + size - 8, 8);
    } else if (size >= 4) {
        memcpy(out, in, 4);
        memcpy(out + size - 4, in + size - 4, 4);
    } else {
        for (size_t i = 0; i < size; ++i)
            out[i] = in[i];
    }
}

}  // namespace kwi::detail

#endif
