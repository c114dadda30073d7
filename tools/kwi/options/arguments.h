// SPDX-License-Identifier: MIT
// The arguments of commands: families, addresses and selectors (text, or
// hex after "hex:"), hex data, and the key that names an entry.
#ifndef KWI_TOOLS_KWI_ARGUMENTS_H
#define KWI_TOOLS_KWI_ARGUMENTS_H

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

#include "entry_model.h"
#include "kwi.hpp"
#include "secret.h"

namespace kwi_tool {

// 0-65535, or "wild" for 65535. Throws status 2.
uint16_t parse_family(std::string_view text);

// Text as it is, or the bytes of the hex after "hex:". Throws status 2.
std::string parse_bytes(const char *text, const char *what);

// Hex digits, whitespace anywhere ignored; the message of a failure
// never quotes the text, which may be a secret. Throws status 2.
secret_bytes parse_hex(std::string_view text, const char *what);
// The same into `out`, whose block is reused.
void parse_hex_into(std::string_view text, const char *what, secret_bytes *out);

// The value of the hex digit `c` (either case), or -1.
constexpr int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A method name: text, or hex after "hex:"; never empty. Throws status 2.
std::string parse_method(const char *text);
// `name` as a method name, refused when empty. Throws status 2.
std::string_view method_named(std::string_view name);

// Throws status 2 when `size` does not fit a 16-bit count.
void require_length(size_t size, const char *what);

// FAMILY ADDRESS SELECTOR [METHOD] from `args`, starting at `first`.
entry_key parse_key(char *const *args, bool with_name);

}  // namespace kwi_tool

#endif
