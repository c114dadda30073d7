// SPDX-License-Identifier: MIT
#include "arguments.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "status.h"

namespace kwi_tool {

using kwi::detail::view;

namespace {

constexpr size_t longest_string = 65535;

}  // namespace

uint16_t parse_family(const char *text)
{
    if (strcmp(text, "wild") == 0)
        return KWI_FAMILY_WILD;
    char *end = nullptr;
    errno = 0;
    const unsigned long value = strtoul(text, &end, 10);
    if (*text == '\0' || !isdigit(static_cast<unsigned char>(*text)) || *end != '\0' || errno != 0
        || value > 65535)
        fail(status_usage, std::string("FAMILY must be 0-65535 or \"wild\", not \"") + text + "\"");
    return static_cast<uint16_t>(value);
}

namespace {

// hex_digit of each byte, or 0xff for none: one load per digit.
struct hex_digit_table {
    unsigned char value[256];
    constexpr hex_digit_table() : value()
    {
        for (int c = 0; c < 256; ++c) {
            const int digit = hex_digit(static_cast<char>(c));
            value[c] = static_cast<unsigned char>(digit < 0 ? 0xff : digit);
        }
    }
};
constexpr hex_digit_table hex_digits;

// Hex without white space, two digits a byte, decoded pair by pair; false
// when another character is there, for the careful pass to name.
bool parse_plain_hex(std::string_view text, secret_bytes *out)
{
    if (text.size() % 2 != 0)
        return false;
    out->resize(text.size() / 2);
    for (size_t i = 0; i < out->size(); ++i) {
        const unsigned high = hex_digits.value[static_cast<unsigned char>(text[2 * i])];
        const unsigned low = hex_digits.value[static_cast<unsigned char>(text[2 * i + 1])];
        if ((high | low) > 15)
            return false;
        (*out)[i] = static_cast<char>(high << 4 | low);
    }
    return true;
}

}  // namespace

secret_bytes parse_hex(std::string_view text, const char *what)
{
    secret_bytes out;
    parse_hex_into(text, what, &out);
    return out;
}

void parse_hex_into(std::string_view text, const char *what, secret_bytes *decoded)
{
    secret_bytes &out = *decoded;
    if (parse_plain_hex(text, &out)) {
        require_length(out.size(), what);
        return;
    }
    out.clear();
    out.reserve(text.size() / 2);
    int high = -1;
    for (const char c : text) {
        if (c == ' ' || (c >= '\t' && c <= '\r'))  // white space, in any locale
            continue;
        const int digit = hex_digit(c);
        if (digit < 0)
            fail(status_usage, std::string(what) + " holds a character that is not a hex digit");
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<char>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0)
        fail(status_usage, std::string(what) + " has an odd number of hex digits");
    require_length(out.size(), what);
}

std::string parse_bytes(const char *text, const char *what)
{
    std::string bytes;
    if (strncmp(text, "hex:", 4) == 0) {
        const secret_bytes decoded = parse_hex(text + 4, what);
        bytes.assign(decoded.begin(), decoded.end());
    } else {
        bytes = text;
    }
    require_length(bytes.size(), what);
    return bytes;
}

void require_length(size_t size, const char *what)
{
    if (size > longest_string)
        fail(status_usage, std::string(what) + " is longer than 65535 bytes");
}

std::string parse_method(const char *text) { return method_named(parse_bytes(text, "METHOD")); }

std::string method_named(std::string name)
{
    if (name.empty())
        fail(status_usage, "METHOD is empty: name a method, or leave METHOD out where any will do");
    return name;
}

entry_key parse_key(char *const *args, bool with_name)
{
    entry_key key{parse_family(args[0]), parse_bytes(args[1], "ADDRESS"),
                  parse_bytes(args[2], "SELECTOR"), std::nullopt};
    if (with_name)
        key.name = parse_method(args[3]);
    return key;
}

}  // namespace kwi_tool
