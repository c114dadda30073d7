// SPDX-License-Identifier: MIT
#include <errno.h>
#include <sys/random.h>
#include <sys/types.h>

#include "random.h"

namespace kwi_tool::os {

// Fills the buffer from the kernel's generator; on false it may be partly filled.
bool random_bytes(void *bytes, size_t size)
{
    size_t got = 0;
    while (got < size) {
        const ssize_t n = getrandom(static_cast<char *>(bytes) + got, size - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // A call may return fewer bytes than asked: the next continues after them.
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace kwi_tool::os
