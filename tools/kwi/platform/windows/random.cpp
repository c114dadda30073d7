// SPDX-License-Identifier: MIT
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <bcrypt.h>

#include <errno.h>

#include "random.h"

namespace kwi_tool::os {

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
