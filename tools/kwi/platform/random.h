// SPDX-License-Identifier: MIT
// random.h - bytes from the system's random generator.
#ifndef KWI_TOOLS_KWI_PLATFORM_RANDOM_H
#define KWI_TOOLS_KWI_PLATFORM_RANDOM_H

#include <stddef.h>

namespace kwi_tool::os {

// `size` bytes from the system's random generator; false on failure.
bool random_bytes(void *bytes, size_t size);

}  // namespace kwi_tool::os

#endif
