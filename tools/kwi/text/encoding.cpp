// SPDX-License-Identifier: MIT
#include "encoding.h"

#include <locale.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include "byte_words.h"
#include "text_line.h"

namespace kwi_tool {

namespace {

// "000102…ff": the two digits of every byte.
struct hex_table {
    char digits[512];
    constexpr hex_table() : digits()
    {
        const char hex_digits[] = "0123456789abcdef";
        for (size_t byte = 0; byte < 256; ++byte) {
            digits[2 * byte] = hex_digits[byte >> 4];
            digits[2 * byte + 1] = hex_digits[byte & 15];
        }
    }
};
constexpr hex_table hex_pairs;

bool users_locale_wanted = false;

// The user's locale, where kwi asked for it, is loaded when a byte beyond
// ASCII is first judged: loading it costs more than listing a small file
// does. A program that drives the units keeps the locale it set.
void load_users_locale()
{
    if (!users_locale_wanted)
        return;
    static const bool loaded = setlocale(LC_CTYPE, "") != nullptr;
    (void)loaded;
}

}  // namespace

void judge_by_users_locale() { users_locale_wanted = true; }

bool printable_here(std::string_view bytes)
{
    mbstate_t state = {};
    while (!bytes.empty()) {
        // Printable ASCII stands for itself in every locale kwi meets; only
        // a shift, which starts with ESC, could change that.
        const auto c = static_cast<unsigned char>(bytes.front());
        if (c >= 0x20 && c <= 0x7e) {
            bytes.remove_prefix(1);
            continue;
        }
        load_users_locale();
        wchar_t wide = 0;
        const size_t length = mbrtowc(&wide, bytes.data(), bytes.size(), &state);
        // A NUL, an invalid or an incomplete sequence is not text.
        if (length == 0 || length == static_cast<size_t>(-1) || length == static_cast<size_t>(-2))
            return false;
        if (!iswprint(static_cast<wint_t>(wide)))
            return false;
        bytes.remove_prefix(length);
    }
    return true;
}

size_t utf8_sequence(std::string_view text)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xbf;  // the bounds of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xbf)
            return 0;
    return length;
}

bool valid_utf8(std::string_view text)
{
    while (!text.empty()) {
        const size_t length = utf8_sequence(text);
        if (length == 0)
            return false;
        text.remove_prefix(length);
    }
    return true;
}

namespace {

// Flags a byte below a space, a delete, or one above it (byte_words.h); a
// carry may flag more, never fewer.
uint64_t any_unprintable(uint64_t word)
{
    const uint64_t delete_or_above = (word | (word + every_byte)) & high_bits;
    return any_below(word, 0x20) | delete_or_above;
}
uint64_t any_escaped(uint64_t word)
{
    return any_unprintable(word) | any_byte(word, '"') | any_byte(word, '\\');
}

// How many bytes at the start of `text` are printable ASCII, and no quote
// or backslash when `in_json`: eight at a time, then one at a time.
size_t ascii_run(std::string_view text, bool in_json)
{
    const auto printable = [](unsigned char c) { return c >= 0x20 && c < 0x7f; };
    if (!in_json)
        return passing_run(text.data(), text.size(), any_unprintable, printable);
    return passing_run(text.data(), text.size(), any_escaped,
                       [&](unsigned char c) { return printable(c) && c != '"' && c != '\\'; });
}

}  // namespace

size_t plain_ascii(std::string_view text) { return ascii_run(text, true); }

bool printable_utf8(std::string_view text)
{
    while (!text.empty()) {
        text.remove_prefix(ascii_run(text, false));
        if (text.empty())
            break;
        const size_t length = utf8_sequence(text);
        const auto lead = static_cast<unsigned char>(text[0]);
        if (length == 0 || lead < 0x20 || lead == 0x7f)
            return false;
        // U+0080-U+009F, the C1 controls, are C2 80-C2 9F.
        if (lead == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0)
            return false;
        text.remove_prefix(length);
    }
    return true;
}

void hex_into(char *out, std::string_view bytes)
{
    const auto *in = reinterpret_cast<const unsigned char *>(bytes.data());
    const unsigned char *const end = in + bytes.size();
    // Four bytes' eight digits are gathered, then stored at once.
    for (; end - in >= 4; in += 4, out += 8) {
        char digits[8] = {};
        for (size_t i = 0; i < 4; ++i)
            memcpy(digits + 2 * i, hex_pairs.digits + size_t{2} * in[i], 2);
        memcpy(out, digits, sizeof digits);
    }
    for (; in != end; ++in, out += 2)
        memcpy(out, hex_pairs.digits + size_t{2} * *in, 2);
}

std::string hex(std::string_view bytes)
{
    std::string out;
    append_hex(out, bytes);
    return out;
}

void write_hex(FILE *out, std::string_view bytes)
{
    text_line line;
    line.hex(bytes);
    line.write(out);
}

std::string json_string(std::string_view text)
{
    std::string out;
    append_json_string(out, text);
    return out;
}

std::string json_path(std::string_view path)
{
    if (valid_utf8(path) && path.rfind("hex:", 0) != 0)
        return json_string(path);
    return "\"hex:" + hex(path) + "\"";
}

std::string json_text(std::string_view bytes)
{
    std::string out;
    append_json_text(out, bytes);
    return out;
}

}  // namespace kwi_tool
