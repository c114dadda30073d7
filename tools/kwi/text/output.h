// SPDX-License-Identifier: MIT
// What kwi prints: entries as text or JSON, and the checks that standard
// output took it all. Secret bytes are written straight into standard
// output's buffer, which is kwi's own and wiped when kwi is done with it.
#ifndef KWI_TOOLS_KWI_OUTPUT_H
#define KWI_TOOLS_KWI_OUTPUT_H

#include <stdint.h>
#include <stdio.h>

#include <optional>
#include <string>
#include <string_view>

#include "encoding.h"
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

// An entry's key as JSON members: family, then address, selector and
// method, each as json_text and as plain hex beside it ("address_hex").
std::string entry_key_json(const KwiAuth &entry);

// One entry, as a text line or a JSON object (no newline), with its data as
// its length unless `reveal`.
void print_entry(const KwiAuth &entry, std::optional<uint64_t> index, bool reveal);
void write_entry_json(FILE *out, const KwiAuth &entry, std::optional<uint64_t> index, bool reveal);
inline void print_entry_json(const KwiAuth &entry, std::optional<uint64_t> index, bool reveal)
{
    write_entry_json(stdout, entry, index, reveal);
}
inline void print_entry(const kwi::auth &entry, std::optional<uint64_t> index, bool reveal)
{
    print_entry(entry.get(), index, reveal);
}
inline void print_entry_json(const kwi::auth &entry, std::optional<uint64_t> index, bool reveal)
{
    print_entry_json(entry.get(), index, reveal);
}

// One JSON object on standard output, a member at a time; end() closes it
// and its line.
class json_printer {
public:
    json_printer();
    void raw(const char *name, const std::string &json);
    void string(const char *name, std::string_view text) { raw(name, json_string(text)); }
    void number(const char *name, uint64_t value);
    void boolean(const char *name, bool value);
    // Secret bytes as a hex string, straight into standard output's buffer.
    void secret_hex(const char *name, std::string_view bytes);
    void end();

private:
    void key(const char *name);
    bool first_ = true;
};

// Secret bytes as hex, straight into the stream's buffer.
void write_hex(FILE *out, std::string_view bytes);
// Secret bytes as hex, straight into standard output's buffer.
inline void print_hex(std::string_view bytes) { write_hex(stdout, bytes); }

}  // namespace kwi_tool

#endif
