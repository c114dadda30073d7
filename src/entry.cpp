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
    // A null data pointer clears nothing, whatever its length says.
    if (auth->data != nullptr) {
        kwi::detail::clear_secret(auth->data, auth->data_length);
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
