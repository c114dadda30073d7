// SPDX-License-Identifier: MIT
// The entry record and its release.
#include <stdlib.h>

#include "clear_secret.h"
#include "entry.h"

namespace {

// Inline in KwiDisposeAuth, which every record handed out goes through.
KWI_ALWAYS_INLINE void release_each_string(KwiAuth *auth)
{
    // Address, selector and name are not secret and go as they are.
    free(auth->address);
    free(auth->selector);
    free(auth->name);
    // A null data pointer clears nothing, whatever its length says; a
    // length past the block's end (a caller's record) clears the block only.
    if (auth->data != nullptr) {
        const size_t length = auth->data_length;
        const size_t owned = kwi::platform::block_size(auth->data);
        kwi::detail::clear_secret(auth->data, length < owned ? length : owned);
        free(auth->data);
    }
}

}  // namespace

void kwi::detail::release_strings(KwiAuth *auth) { release_each_string(auth); }

extern "C" KWI_API void KwiDisposeAuth(KwiAuth *auth) noexcept
{
    if (auth == nullptr)
        return;
    release_each_string(auth);
    free(auth);
}
