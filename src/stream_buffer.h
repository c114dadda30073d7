// SPDX-License-Identifier: MIT
// The buffer of a lookup's stream, which holds the file's raw bytes,
// secrets included.
#ifndef KWI_SRC_STREAM_BUFFER_H
#define KWI_SRC_STREAM_BUFFER_H

#include <stddef.h>

namespace kwi::detail {

constexpr size_t stream_buffer_bytes = 16384;

// A buffer of stream_buffer_bytes in pages of its own, outside the heap and
// the stack (which may be a small thread's); null when none can be had.
char *take_stream_buffer();

// Zeroes the buffer and keeps it for the next lookup, or gives its pages
// back when one is kept already.
void return_stream_buffer(char *buffer);

}  // namespace kwi::detail

#endif
