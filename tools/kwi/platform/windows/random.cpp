// SPDX-License-Identifier: MIT
#include "system_headers.h"

#include <bcrypt.h>

#include <errno.h>

#include "random.h"

namespace kwi_tool::os {

// Fills the caller's buffer from the system's preferred generator, in chunks of at most 0x10000000
// bytes because BCryptGenRandom takes a 32-bit length; after a failure it may be partly filled.
bool random_bytes(void *bytes, size_t size)
{
    auto *at = static_cast<unsigned char *>(bytes);
    while (size > 0) {
        const ULONG chunk = size > 0x10000000u ? 0x10000000u : static_cast<ULONG>(size);
        if (BCryptGenRandom(nullptr, at, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
            errno = EIO;
            return false;
        }
        at += chunk;
        size -= chunk;
    }
    return true;
}

}  // namespace kwi_tool::os
