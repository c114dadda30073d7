// SPDX-License-Identifier: MIT
// Clearing a secret string before its block is freed. Most secrets are a
// few dozen bytes, where the calls down to the C library's zeroing cost more
// than the stores themselves: those are cleared inline, with the bands of
// the short-string copy, and a barrier the optimiser must assume reads the
// block keeps every store. Longer ones, and compilers without such a
// barrier, go to the platform's own zeroing.
#ifndef KWI_SRC_CLEAR_SECRET_H
#define KWI_SRC_CLEAR_SECRET_H

#include <stddef.h>

#include "copy_bytes.h"
#include "platform.h"

namespace kwi::detail {

KWI_ALWAYS_INLINE void clear_secret(void *bytes, size_t size)
{
#if defined(__GNUC__)
    static constexpr unsigned char zeros[32] = {};
    if (size <= sizeof zeros) {
        copy_bytes(bytes, zeros, size);
        __asm__ __volatile__("" : : "r"(bytes) : "memory");
        return;
    }
#endif
    platform::secure_zero(bytes, size);
}

}  // namespace kwi::detail

#endif
