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
#include <type_traits>
#include <utility>

namespace kwi_tool {

// From now on, text is judged by the user's locale (LC_CTYPE from the
// environment), loaded when first needed; else by the current one.
void judge_by_users_locale();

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
// How many bytes at the start of `text` are printable ASCII other than a
// quote or a backslash: what a JSON string holds as it is.
size_t plain_ascii(std::string_view text);

// Bytes in lowercase hex: 2 * bytes.size() characters at `out`.
void hex_into(char *out, std::string_view bytes);

// Whether `Out` writes hex into its own buffer: out.hex(bytes).
template <typename Out, typename = void> struct hexes_in_place : std::false_type {};
template <typename Out>
struct hexes_in_place<Out, std::void_t<decltype(std::declval<Out &>().hex(std::string_view()))>>
    : std::true_type {};

// Bytes in lowercase hex, appended to `out` (a std::string, a text_line:
// anything with append(const char *, size_t)).
template <typename Out> void append_hex(Out &out, std::string_view bytes)
{
    if constexpr (hexes_in_place<Out>::value) {
        out.hex(bytes);
        return;
    }
    char chunk[128];
    while (!bytes.empty()) {
        const std::string_view part = bytes.substr(0, sizeof chunk / 2);
        hex_into(chunk, part);
        out.append(chunk, 2 * part.size());
        bytes.remove_prefix(part.size());
    }
}

// Bytes in lowercase hex.
std::string hex(std::string_view bytes);

// Secret bytes as hex, straight into the stream's buffer.
void write_hex(FILE *out, std::string_view bytes);

// A JSON string of `text`, quotes and escapes included, appended to `out`;
// a byte that is not part of well-formed UTF-8 becomes U+FFFD, so the
// output is always JSON.
template <typename Out> void append_json_string(Out &out, std::string_view text)
{
    out.append("\"", 1);
    while (!text.empty()) {
        const size_t plain = plain_ascii(text);
        if (plain != 0) {
            out.append(text.data(), plain);
            text.remove_prefix(plain);
            continue;
        }
        const size_t length = utf8_sequence(text);
        const auto c = static_cast<unsigned char>(text[0]);
        if (length == 0) {
            out.append("\\ufffd", 6);  // a byte that is not UTF-8: JSON cannot carry it
            text.remove_prefix(1);
            continue;
        }
        if (c == '"' || c == '\\') {
            const char escaped[2] = {'\\', static_cast<char>(c)};
            out.append(escaped, 2);
        } else if (c < 0x20 || c == 0x7f) {
            const char escaped[6] = {'\\', 'u', '0', '0', "0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]};
            out.append(escaped, 6);
        } else {
            out.append(text.data(), length);
        }
        text.remove_prefix(length);
    }
    out.append("\"", 1);
}
std::string json_string(std::string_view text);
// A path as a JSON string: as it is when it is well-formed UTF-8, else (and
// when it starts with "hex:") "hex:" and its bytes in hex, exactly.
std::string json_path(std::string_view path);

// A string field in JSON: its text when it is UTF-8 without control
// characters and does not start with "hex:"; else "hex:" and its hex, the
// form that kwi's arguments take. Appended to `out`.
template <typename Out> void append_json_text(Out &out, std::string_view bytes)
{
    const bool text = bytes.rfind("hex:", 0) != 0;
    if (text && plain_ascii(bytes) == bytes.size()) {
        out.append("\"", 1);  // the common case: nothing to escape
        out.append(bytes.data(), bytes.size());
        out.append("\"", 1);
        return;
    }
    if (text && printable_utf8(bytes)) {
        append_json_string(out, bytes);
        return;
    }
    out.append("\"hex:", 5);
    append_hex(out, bytes);
    out.append("\"", 1);
}
std::string json_text(std::string_view bytes);

}  // namespace kwi_tool

#endif
