// SPDX-License-Identifier: MIT
// byte_words.h - looking at text eight bytes at a time.
//
// Each test sets the high bit of some byte of the word when one of its
// bytes is what it looks for. A borrow may set more, never fewer: a word it
// passes is clean, and one it flags is looked at byte by byte. The order of
// the bytes in the word does not matter.
#ifndef KWI_TOOLS_KWI_BYTE_WORDS_H
#define KWI_TOOLS_KWI_BYTE_WORDS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace kwi_tool {

constexpr uint64_t every_byte = 0x0101010101010101;
constexpr uint64_t high_bits = 0x8080808080808080;

// The eight bytes at `bytes`, as one word.
inline uint64_t word_at(const char *bytes)
{
    uint64_t word;
    memcpy(&word, bytes, sizeof word);
    return word;
}

// The eight bytes at `bytes` as one word, the first in its lowest byte,
// for a caller that needs to know which byte is where.
inline uint64_t ordered_word_at(const char *bytes)
{
    const uint64_t word = word_at(bytes);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap64(word);
#else
    return word;
#endif
}

// Stores `value` at `bytes`, its lowest byte first.
inline void store_ordered_u32(uint32_t value, char *bytes)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap32(value);
#endif
    memcpy(bytes, &value, sizeof value);
}

// The high bit of every byte of `word` that is zero, and of no other: no
// borrow crosses a byte.
constexpr uint64_t zero_bytes(uint64_t word)
{
    return ~(((word & ~high_bits) + ~high_bits) | word) & high_bits;
}
// The high bit of every byte of `word` that is `byte`, and of no other.
constexpr uint64_t bytes_equal(uint64_t word, unsigned char byte) { return zero_bytes(word ^ (every_byte * byte)); }
// For a word of bytes below 0x80: the high bit of every byte from `low` to
// `high`, and of no other.
constexpr uint64_t bytes_between(uint64_t word, unsigned char low, unsigned char high)
{
    return (word + every_byte * (0x80 - low)) & ~(word + every_byte * (0x7f - high)) & high_bits;
}

// Whether some byte of `word` is zero.
constexpr uint64_t any_zero(uint64_t word) { return (word - every_byte) & ~word & high_bits; }
// Whether some byte of `word` is below `limit` (at most 0x80).
constexpr uint64_t any_below(uint64_t word, unsigned char limit)
{
    return (word - every_byte * limit) & ~word & high_bits;
}
// Whether some byte of `word` is `byte`.
constexpr uint64_t any_byte(uint64_t word, unsigned char byte) { return any_zero(word ^ (every_byte * byte)); }

// How many of the `size` bytes at `text` pass `byte_passes`, from the
// start: eight a step while `word_flags` flags no byte of a word, then one
// a step. The two must tell the same bytes.
template <typename WordFlags, typename BytePasses>
size_t passing_run(const char *text, size_t size, WordFlags word_flags, BytePasses byte_passes)
{
    size_t i = 0;
    while (size - i >= 8 && word_flags(word_at(text + i)) == 0)
        i += 8;
    while (i < size && byte_passes(static_cast<unsigned char>(text[i])))
        ++i;
    return i;
}

}  // namespace kwi_tool

#endif
