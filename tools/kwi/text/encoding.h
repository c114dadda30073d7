// SPDX-License-Identifier: MIT
// encoding.h - bytes as text: hex, UTF-8, what the locale prints, and JSON
// strings. Secret bytes go straight into a stream (write_hex), never into a
// string that would outlive them.
#ifndef KWI_TOOLS_KWI_ENCODING_H
#define KWI_TOOLS_KWI_ENCODING_H

#include <stddef.h>
#include <stdio.h>

#include <string>
#include <string_view>

namespace kwi_tool {

// Whether every character of `bytes` is printable in the current locale's
// terms (LC_CTYPE). Empty counts as printable.
bool printable_here(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8 (no overlong form, no surrogate,
// nothing past U+10FFFF).
bool valid_utf8(std::string_view bytes);
// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
size_t utf8_sequence(std::string_view text);
// Whether `bytes` is UTF-8 with no control character (C0, DEL or C1).
bool printable_utf8(std::string_view bytes);

// Bytes in lowercase hex.
std::string hex(std::string_view bytes);

// Secret bytes as hex, straight into the stream's buffer.
void write_hex(FILE *out, std::string_view bytes);

// A JSON string of `text`, quotes and escapes included; a byte that is not
// part of well-formed UTF-8 becomes U+FFFD, so the output is always JSON.
std::string json_string(std::string_view text);
// A path as a JSON string: as it is when it is well-formed UTF-8, else (and
// when it starts with "hex:") "hex:" and its bytes in hex, exactly.
std::string json_path(std::string_view path);

// A string field in JSON: its text when it is UTF-8 without control
// characters and does not start with "hex:"; else "hex:" and its hex, the
// form that kwi's arguments take.
std::string json_text(std::string_view bytes);

}  // namespace kwi_tool

#endif
