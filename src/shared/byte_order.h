// SPDX-License-Identifier: MIT
// 16-bit values in the authority file are stored most significant byte
// first, whatever the host's byte order.
#ifndef KWI_SRC_SHARED_BYTE_ORDER_H
#define KWI_SRC_SHARED_BYTE_ORDER_H

#include <stdint.h>

namespace kwi::detail {

inline uint16_t load_u16_be(const unsigned char bytes[2])
{
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

inline void store_u16_be(uint16_t value, unsigned char bytes[2])
{
    bytes[0] = static_cast<unsigned char>((value & 0xFF00u) >> 8);
    bytes[1] = static_cast<unsigned char>(value & 0x00FFu);
}

}  // namespace kwi::detail

#endif
