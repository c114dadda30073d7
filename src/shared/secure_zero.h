// SPDX-License-Identifier: MIT
// The store that zeroes a secret, which the optimiser keeps even right
// before the block is freed.
#ifndef KWI_SRC_SHARED_SECURE_ZERO_H
#define KWI_SRC_SHARED_SECURE_ZERO_H

#include <stddef.h>

namespace kwi::platform {

// Overwrites `size` bytes with zeros by a store the optimiser keeps, even
// right before the block is freed.
void secure_zero(void *bytes, size_t size);

}  // namespace kwi::platform

#endif
