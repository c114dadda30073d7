// SPDX-License-Identifier: MIT
// The arguments of commands: families, addresses and selectors (text, or
// hex after "hex:"), hex data, and the key that names an entry.
#ifndef KWI_TOOLS_KWI_ARGUMENTS_H
#define KWI_TOOLS_KWI_ARGUMENTS_H

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

#include "kwi.hpp"
#include "secret.h"

namespace kwi_tool {

// 0-65535, or "wild" for 65535. Throws status 2.
uint16_t parse_family(const char *text);

// Text as it is, or the bytes of the hex after "hex:". Throws status 2.
std::string parse_bytes(const char *text, const char *what);

// Hex digits, whitespace anywhere ignored; the message of a failure
// never quotes the text, which may be a secret. Throws status 2.
secret_bytes parse_hex(std::string_view text, const char *what);

// A method name: text, or hex after "hex:"; never empty. Throws status 2.
std::string parse_method(const char *text);
// `name` as a method name, refused when empty. Throws status 2.
std::string method_named(std::string name);

// Throws status 2 when `size` does not fit a 16-bit count.
void require_length(size_t size, const char *what);

// The family, address, selector and method that name an entry.
struct entry_key {
    uint16_t family;
    std::string address;
    std::string selector;
    std::optional<std::string> name;  // none: any method
    bool matches(const KwiAuth &entry) const;
    bool matches(const kwi::auth &entry) const { return matches(entry.get()); }
};

// A record that points into `key` and `data`, for reading only; a key
// without a name has an empty one.
KwiAuth entry_view(const entry_key &key, std::string_view data = {});

// FAMILY ADDRESS SELECTOR [METHOD] from `args`, starting at `first`.
entry_key parse_key(char *const *args, bool with_name);

// A 64-bit hash of the entry's key: the family, address, selector and
// method, each counted, so that no two keys run together alike. Hashes
// only find candidates; same_key tells.
uint64_t key_hash(const KwiAuth &entry);
bool same_key(const KwiAuth &one, const KwiAuth &other);

// Whether `entry` holds exactly `data`.
bool same_data(const KwiAuth &entry, const secret_bytes &data);

// A copy of `entry` made the way the library makes entries. Throws status 3
// when memory runs out.
kwi::auth copy_entry(const KwiAuth &entry);

// An entry built the way the library builds them, so that KwiDisposeAuth
// releases it and wipes its data. Throws status 3 when memory runs out.
kwi::auth make_entry(const entry_key &key, const secret_bytes &data);

}  // namespace kwi_tool

#endif
