// SPDX-License-Identifier: MIT
#include "arguments.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "byte_words.h"
#include "status.h"

namespace kwi_tool {

using kwi::detail::view;

namespace {

constexpr size_t longest_string = 65535;

}  // namespace

uint16_t parse_family(std::string_view text)
{
    if (text == "wild")
        return KWI_FAMILY_WILD;
    uint32_t value = 0;
    bool digits = !text.empty();
    for (const char c : text) {
        digits = digits && c >= '0' && c <= '9';
        if (!digits || value > 65535)
            break;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (!digits || value > 65535)
        fail(status_usage, "FAMILY must be 0-65535 or \"wild\", not \"" + std::string(text) + "\"");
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

// Eight hex digits at `text` as four bytes at `out`, all at once; false
// when one is not a digit.
bool hex_word_into(const char *text, char *out)
{
    const uint64_t word = ordered_word_at(text);
    const uint64_t letters = bytes_between(word | every_byte * 0x20, 'a', 'f');
    if ((word & high_bits) != 0 || (bytes_between(word, '0', '9') | letters) != high_bits)
        return false;
    // A digit's value is its low four bits, a letter's those and 9; then the
    // two digits of each pair of bytes into the pair's first byte.
    const uint64_t values = (word & every_byte * 0x0f) + (letters >> 7) * 9;
    uint64_t bytes = ((values << 4) | (values >> 8)) & 0x00ff00ff00ff00ff;
    // The four bytes, every other one, side by side in the low half.
    bytes = (bytes | (bytes >> 8)) & 0x0000ffff0000ffff;
    store_ordered_u32(static_cast<uint32_t>(bytes | (bytes >> 16)), out);
    return true;
}

#if defined(__SSE2__)
// Sixteen hex digits at `text` as eight bytes at `out`; false when one is
// not a digit. Bytes past ASCII compare as negative, below every digit.
bool hex_16_into(const char *text, char *out)
{
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text));
    const __m128i lower = _mm_or_si128(chunk, _mm_set1_epi8(0x20));
    const __m128i digits =
        _mm_and_si128(_mm_cmpgt_epi8(chunk, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(chunk, _mm_set1_epi8('9' + 1)));
    const __m128i letters =
        _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
    if (_mm_movemask_epi8(_mm_or_si128(digits, letters)) != 0xffff)
        return false;
    const __m128i values =
        _mm_add_epi8(_mm_and_si128(chunk, _mm_set1_epi8(0x0f)), _mm_and_si128(letters, _mm_set1_epi8(9)));
    // Each pair of digits, a 16-bit lane, into its low byte; then the eight.
    const __m128i pairs = _mm_and_si128(_mm_or_si128(_mm_slli_epi16(values, 4), _mm_srli_epi16(values, 8)),
                                        _mm_set1_epi16(0x00ff));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(pairs, pairs));
    return true;
}
#endif

// Hex without white space, two digits a byte, decoded sixteen or eight
// digits at a time; false when another character is there, for the
// careful pass to name.
bool parse_plain_hex(std::string_view text, secret_bytes *out)
{
    if (text.size() % 2 != 0)
        return false;
    out->resize(text.size() / 2);
    char *to = out->data();
    size_t at = 0;
#if defined(__SSE2__)
    for (; text.size() - at >= 16; at += 16, to += 8)
        if (!hex_16_into(text.data() + at, to))
            return false;
#endif
    for (; text.size() - at >= 8; at += 8, to += 4)
        if (!hex_word_into(text.data() + at, to))
            return false;
    for (; at < text.size(); at += 2) {
        const unsigned high = hex_digits.value[static_cast<unsigned char>(text[at])];
        const unsigned low = hex_digits.value[static_cast<unsigned char>(text[at + 1])];
        if ((high | low) > 15)
            return false;
        *to++ = static_cast<char>(high << 4 | low);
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

std::string parse_method(const char *text) { return std::string(method_named(parse_bytes(text, "METHOD"))); }

std::string_view method_named(std::string_view name)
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
