// SPDX-License-Identifier: MIT
// The entry record and its release.
#include <stdlib.h>

#include "clear_secret.h"
#include "entry.h"

namespace kwi::detail {

void release_strings(KwiAuth *auth)
{
    // Address, selector and name are not secret and go as they are.
    free(auth->address);
    free(auth->selector);
    free(auth->name);
    // A null data pointer clears nothing, whatever its length says.
    if (auth->data != nullptr) {
        clear_secret(auth->data, auth->data_length);
        free(auth->data);
    }
}

}  // namespace kwi::detail

extern "C" KWI_API void KwiDisposeAuth(KwiAuth *auth) noexcept
{
    if (auth == nullptr)
        return;
    kwi::detail::release_strings(auth);
    free(auth);
}
