// SPDX-License-Identifier: MIT
// The store that zeroes a secret, which the optimiser keeps even right
// before the block is freed.
#ifndef KWI_SRC_SHARED_SECURE_ZERO_H
#define KWI_SRC_SHARED_SECURE_ZERO_H

#include <stddef.h>

// Built with AddressSanitizer, whose checks reach the library's own stores
// but not the C library's.
#if defined(__SANITIZE_ADDRESS__)
#define KWI_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KWI_ADDRESS_SANITIZED 1
#endif
#endif
#ifndef KWI_ADDRESS_SANITIZED
#define KWI_ADDRESS_SANITIZED 0
#endif

namespace kwi::platform {

// Overwrites `size` bytes with zeros by a store the optimiser keeps, even
// right before the block is freed.
void secure_zero(void *bytes, size_t size);

}  // namespace kwi::platform

#endif
