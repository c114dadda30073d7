// SPDX-License-Identifier: MIT
#include "json_text.h"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "arguments.h"
#include "byte_words.h"
#include "encoding.h"

namespace kwi_tool {

namespace {

// Works on JSON tokens in place and copies only when an escape forces it. Strings first go through
// unescaped_run, which finds where the plain bytes stop; if that is the closing quote, a view of
// the source is returned, otherwise json_string_view and json_key fall back to decode_json_string,
// which alternates between copying plain stretches and calling escape. The number and literal
// checks trim trailing white space and compare grammar without converting anything. The last three
// functions scan a whole text for an offset. No state is kept between calls.
std::string_view trimmed(std::string_view token)
{
    while (!token.empty() && is_json_space(token.back()))
        token.remove_suffix(1);
    return token;
}

// The four hex digits of a \u escape at the start of `text`, or -1.
long hex4(std::string_view text)
{
    if (text.size() < 4)
        return -1;
    // Four digits reach at most 0xffff, so -1 can't be mistaken for a value. For "00e9" the steps
    // give 0, 0, 0xe, 0xe9.
    long value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_digit(text[static_cast<size_t>(i)]);
        if (digit < 0)
            return -1;
        value = value << 4 | digit;
    }
    return value;
}

// The lead byte carries the top bits and each later byte six more: 0xe9 becomes c3 a9, and 0x20ac
// becomes e2 82 ac. Surrogates are not checked here; unicode_escape refuses lone ones and joins
// pairs before calling.
void put_utf8(secret_string *out, unsigned long code)
{
    if (code < 0x80) {
        out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out->push_back(static_cast<char>(0xc0 | code >> 6));
        out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
    } else if (code < 0x10000) {
        out->push_back(static_cast<char>(0xe0 | code >> 12));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
    } else {
        out->push_back(static_cast<char>(0xf0 | code >> 18));
        out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
    }
}

// Decodes the \u escape(s) at the start of `text` (after the backslash and
// the 'u'); returns how many characters it took, or 0.
size_t unicode_escape(std::string_view text, secret_string *out)
{
    long code = hex4(text);
    // A low surrogate may only follow a high one, so meeting it first is an error, as is a bad
    // digit.
    if (code < 0 || (code >= 0xdc00 && code <= 0xdfff))
        return 0;
    if (code < 0xd800 || code > 0xdbff) {
        put_utf8(out, static_cast<unsigned long>(code));
        return 4;
    }
    if (text.size() < 6 || text[4] != '\\' || text[5] != 'u')
        return 0;
    const long low = hex4(text.substr(6));
    if (low < 0xdc00 || low > 0xdfff)
        return 0;
    // Each half gives ten bits. For d83d de00 that is 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
    // The 10 returned counts two groups of four digits and the backslash and 'u' between them.
    put_utf8(out, 0x10000 + ((static_cast<unsigned long>(code) - 0xd800) << 10)
                      + (static_cast<unsigned long>(low) - 0xdc00));
    return 10;
}

// Decodes the escape at the start of `text` (after the backslash); returns
// how many characters it took, or 0 for an unknown one.
size_t escape(std::string_view text, secret_string *out)
{
    // The two arrays run in parallel: 'n' is at index 5 of the first, and index 5 of the second is
    // the line feed. A new escape must be added at the same place in both.
    static const char simple[] = "\"\\/bfnrt";
    static const char meaning[] = "\"\\/\b\f\n\r\t";
    if (text.empty())
        return 0;
    if (text[0] == 'u') {
        const size_t taken = unicode_escape(text.substr(1), out);
        return taken == 0 ? 0 : taken + 1;
    }
    // The length leaves out the array's terminating zero; otherwise a zero byte after a backslash
    // would be found and accepted as an escape.
    const char *const found = static_cast<const char *>(memchr(simple, text[0], sizeof simple - 1));
    if (found == nullptr)
        return 0;
    out->push_back(meaning[found - simple]);
    return 1;
}

// The cast matters where char is signed: without it, the bytes of multi-byte UTF-8 would be
// negative and count as control characters.
bool no_control_character(std::string_view text)
{
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}

// How many bytes from `text` on a JSON string holds as they are: no
// backslash, quote or control character. The bytes are looked at sixteen
// (or eight) a step, up to fifteen past the first that stops the run: the
// source's block must hold one of them at or before its last sixteen
// bytes, as the source's zeroed padding does.
size_t unescaped_run(const char *text)
{
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1f);
    for (size_t at = 0;; at += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + at));
        // SSE2 has no unsigned less-than for bytes, so the maximum with 0x1f is compared to 0x1f
        // instead: equal means the byte is 0x1f or lower. Bytes from 0x80 up stay larger and pass
        // as plain.
        const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(chunk, last_control), last_control);
        const __m128i stops =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)), control);
        // Bit i of the mask stands for byte i of the chunk, so the lowest set bit is the first
        // stop.
        const unsigned stop_bits = static_cast<unsigned>(_mm_movemask_epi8(stops));
        if (stop_bits != 0)
            return at + static_cast<size_t>(__builtin_ctz(stop_bits));
    }
#else
    for (size_t at = 0;; at += 8) {
        const uint64_t word = word_at(text + at);
        // This test only rules words out. The exact byte is found by the loop below, and when that
        // finds none the outer loop goes on to the next word.
        if ((any_below(word, 0x20) | any_byte(word, '\\') | any_byte(word, '"')) == 0)
            continue;
        // A flagged word may hold no stop: a borrow flags more, never fewer.
        for (size_t i = at; i < at + 8; ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c < 0x20 || c == '\\' || c == '"')
                return i;
        }
    }
#endif
}

}  // namespace

// On failure `*at` is left where it was, so the caller can try the same string again by a slower
// way. The run may have stopped beyond `end`, hence the bounds check before the closing quote is
// looked at.
std::string_view json_plain_string(const char **at, const char *end)
{
    const char *quote = *at;
    if (quote >= end || *quote != '"')
        return {};
    const size_t size = unescaped_run(quote + 1);
    if (quote + 1 + size >= end || quote[1 + size] != '"')
        return {};
    *at = quote + size + 2;
    return {quote + 1, size};
}

// Appends without clearing `out`, and what was decoded before an error stays there, so a false
// result means its contents must not be used.
bool decode_json_string(std::string_view token, secret_string *out)
{
    token = trimmed(token);
    if (token.size() < 2 || token.front() != '"' || token.back() != '"')
        return false;
    std::string_view rest = token.substr(1, token.size() - 2);
    for (;;) {
        // With no backslash left, find gives npos and the substring is the whole rest, which is
        // then the last stretch.
        const size_t backslash = rest.find('\\');
        const std::string_view plain = rest.substr(0, backslash);
        if (!no_control_character(plain))
            return false;
        out->append(plain.data(), plain.size());
        if (backslash == std::string_view::npos)
            return true;
        // A token such as "a\" passes the quote test above, but its backslash then has nothing
        // after it and escape returns 0.
        const size_t taken = escape(rest.substr(backslash + 1), out);
        if (taken == 0)
            return false;
        rest.remove_prefix(backslash + 1 + taken);
    }
}

// The view lasts only as long as whichever it points into, the token or `storage`. It covers the
// whole of `storage`, and decoding appends, so `storage` should be empty on entry.
bool json_string_view(std::string_view token, secret_string *storage, std::string_view *text)
{
    const std::string_view quoted = trimmed(token);
    if (quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"') {
        const std::string_view plain = quoted.substr(1, quoted.size() - 2);
        if (unescaped_run(plain.data()) == plain.size()) {
            *text = plain;
            return true;
        }
    }
    if (!decode_json_string(token, storage))
        return false;
    *text = std::string_view(storage->data(), storage->size());
    return true;
}

std::string_view json_key(const char *quote, const char *end, std::string *storage)
{
    // Most names are plain: their closing quote is the first byte that is
    // not plain.
    const size_t plain_size = unescaped_run(quote + 1);
    // An empty name gives an empty view with a non-null pointer, so callers can tell it from
    // failure by data(), not by size.
    if (quote + 1 + plain_size < end && quote[1 + plain_size] == '"')
        return std::string_view(quote + 1, plain_size);
    // The closing quote is the first one after an even run of backslashes.
    const char *close = quote;
    for (;;) {
        close = static_cast<const char *>(memchr(close + 1, '"', static_cast<size_t>(end - close - 1)));
        if (close == nullptr)
            return {};
        // In "a\"b" the first inner quote has one backslash before it and is part of the name; in
        // "a\\" the quote follows two, which are one escaped backslash, and so closes. The count
        // stops at the opening quote.
        const char *run = close;
        while (run > quote + 1 && run[-1] == '\\')
            --run;
        if ((close - run) % 2 == 0)
            break;
    }
    const std::string_view plain(quote + 1, static_cast<size_t>(close - quote - 1));
    // Without a backslash the fast path can only have stopped at a control character, so this ends
    // in a null view.
    if (plain.find('\\') == std::string_view::npos)
        return no_control_character(plain) ? plain : std::string_view();
    secret_string decoded;
    if (!decode_json_string(std::string_view(quote, static_cast<size_t>(close - quote + 1)), &decoded))
        return {};
    // Replaces what `storage` held, so a view returned from it for an earlier name is no longer
    // valid.
    storage->assign(decoded.data(), decoded.size());
    return *storage;
}

// Checks form only, so a number of any size passes. Leading white space is refused, since only the
// end is trimmed.
bool json_number(std::string_view token)
{
    token = trimmed(token);
    size_t i = 0;
    const auto digits = [&] {
        const size_t start = i;
        while (i < token.size() && token[i] >= '0' && token[i] <= '9')
            ++i;
        return i - start;
    };
    if (i < token.size() && token[i] == '-')
        ++i;
    const size_t start = i;
    const size_t whole = digits();
    // `start` is past the sign, so -01 is refused like 01, while 0 and -0 pass.
    if (whole == 0 || (whole > 1 && token[start] == '0'))
        return false;
    if (i < token.size() && token[i] == '.') {
        ++i;
        // A point needs digits after it, and so does an exponent: "1." and "1e+" are refused.
        if (digits() == 0)
            return false;
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-'))
            ++i;
        if (digits() == 0)
            return false;
    }
    return i == token.size();
}

bool json_literal(std::string_view token)
{
    token = trimmed(token);
    return token == "true" || token == "false" || token == "null";
}

size_t first_invalid_utf8(const char *text, size_t size)
{
    const std::string_view all(text, size);
    for (size_t i = 0; i < size;) {
        // ASCII bytes are stepped over here, so utf8_sequence is asked only about bytes from 0x80
        // up.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const size_t length = utf8_sequence(all.substr(i));
        if (length == 0)
            return i;
        i += length;
    }
    return size;
}

size_t first_raw_control_character(const char *text, size_t size)
{
    bool in_string = false, escaped = false;
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Tested before the escape state, so a control character right after a backslash is
        // reported too. Line breaks between tokens are outside strings and pass.
        if (in_string && c < 0x20)
            return i;
        if (escaped)
            escaped = false;
        else if (in_string && c == '\\')
            escaped = true;
        else if (c == '"')
            in_string = !in_string;
    }
    return size;
}

// Counts brackets outside strings, both kinds in one depth, without checking that they match. For
// {"a":[1]} followed by a space and more text, the depth falls to 0 at offset 8 and the result is
// 10, past the space.
size_t end_of_first_value(const char *text, size_t size)
{
    long depth = 0;
    bool in_string = false, escaped = false;
    for (size_t i = 0; i < size; ++i) {
        const char c = text[i];
        // An escaped character is passed over unseen, so \" does not end the string and brackets
        // inside strings never reach the depth count.
        if (escaped)
            escaped = false;
        else if (in_string)
            escaped = c == '\\', in_string = c != '"';
        else if (c == '"')
            in_string = true;
        else if (c == '[' || c == '{')
            ++depth;
        else if ((c == ']' || c == '}') && --depth == 0)
            return i + 1 + json_space_run(text + i + 1, size - i - 1);
    }
    return size;
}

}  // namespace kwi_tool
