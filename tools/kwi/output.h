// SPDX-License-Identifier: MIT
// What kwi prints: entries as text or JSON, and the checks that standard
// output took it all. Secret bytes are written straight into standard
// output's buffer, which is kwi's own and wiped when kwi is done with it.
#ifndef KWI_TOOLS_KWI_OUTPUT_H
#define KWI_TOOLS_KWI_OUTPUT_H

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

#include "kwi.hpp"

namespace kwi_tool {

// Gives standard output a buffer of kwi's own. A standard stream that is
// closed is held open on /dev/null, so no file kwi opens takes its number;
// writing to a closed standard output still fails.
void own_standard_output();
// Flushes standard output; throws status 3 when a write failed.
void flush_standard_output();
// Flushes standard output, wipes its buffer, and throws status 3 when a
// write failed (standard output closed, or its device full).
void finish_standard_output();

// "1 byte", "2 bytes".
std::string count_of(uint64_t count, const char *singular, const char *plural);

// 258, or 65535 (wild): the same number as in JSON.
std::string family_text(uint16_t family);

// Printable text in quotes, anything else as hex:...
std::string shown(std::string_view bytes);

// A JSON string of `text`, quotes and escapes included; a byte that is not
// part of well-formed UTF-8 becomes U+FFFD, so the output is always JSON.
std::string json_string(std::string_view text);
// A path as a JSON string: as it is when it is well-formed UTF-8, else (and
// when it starts with "hex:") "hex:" and its bytes in hex, exactly.
std::string json_path(std::string_view path);

// One entry, as a text line or a JSON object (no newline), with its data as
// its length unless `reveal`.
void print_entry(const kwi::auth &entry, std::optional<uint64_t> index, bool reveal);
void print_entry_json(const kwi::auth &entry, std::optional<uint64_t> index, bool reveal);

// Secret bytes as hex, straight into standard output's buffer.
void print_hex(std::string_view bytes);

}  // namespace kwi_tool

#endif
