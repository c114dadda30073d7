// SPDX-License-Identifier: MIT
// json_text.h - the pieces of JSON text that kwi reads itself, from the
// source: strings decoded (escapes to UTF-8) into wiped storage, numbers
// and literals checked against JSON's grammar. A token may end in the white
// space that follows it.
#ifndef KWI_TOOLS_KWI_JSON_TEXT_H
#define KWI_TOOLS_KWI_JSON_TEXT_H

#include <stddef.h>

#include <string>
#include <string_view>

#include "secret.h"

namespace kwi_tool {

// Appends the string `token` ("..." as written) decoded to `out`; false for
// a control character, an unknown escape or a lone surrogate.
bool decode_json_string(std::string_view token, secret_string *out);

// The string `token` as text: a view of the token itself when it has no
// escape, else decoded into `storage`. False as for decode_json_string.
// Both this and json_key look up to sixteen bytes past a string's end: the
// text they read lies in a JSON source, whose padding holds zeros.
bool json_string_view(std::string_view token, secret_string *storage, std::string_view *text);

// The member name whose opening quote is at `quote` (the text ends by
// `end`): a view of the source when it has no escape, else decoded into
// `storage`. A null view when the string is not valid.
std::string_view json_key(const char *quote, const char *end, std::string *storage);

// The string whose opening quote is at `*at` (the text ends by `end`)
// when it has no escape and no control character: a view of its text, with
// `*at` moved past its closing quote; a null view otherwise. It looks up
// to sixteen bytes past the string, as the two above do.
std::string_view json_plain_string(const char **at, const char *end);

// Whether `c` is JSON's white space.
inline bool is_json_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// How many white space characters `text` starts with. Inline: the JSON
// reader asks it between every two tokens.
inline size_t json_space_run(const char *text, size_t size)
{
    const char *at = text;
    while (at < text + size && is_json_space(*at))
        ++at;
    return static_cast<size_t>(at - text);
}

// Whether `token` is a JSON number / true, false or null.
bool json_number(std::string_view token);
bool json_literal(std::string_view token);

// The offset of the first byte of `text` that is not part of well-formed
// UTF-8; `size` when there is none.
size_t first_invalid_utf8(const char *text, size_t size);

// The offset of the first control character inside a string of the JSON
// `text`; `size` when there is none.
size_t first_raw_control_character(const char *text, size_t size);

// Where the first value of the JSON `text` ends, when it is an array or an
// object: the offset after its white space, or `size` when it is not closed.
size_t end_of_first_value(const char *text, size_t size);

}  // namespace kwi_tool

#endif
