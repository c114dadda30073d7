// SPDX-License-Identifier: MIT
// entry_model.h - entries as kwi handles them: the key that names one, its
// hash and comparison, and entries made and copied the way the library
// makes them, so that KwiDisposeAuth releases them and wipes their data.
#ifndef KWI_TOOLS_KWI_ENTRY_MODEL_H
#define KWI_TOOLS_KWI_ENTRY_MODEL_H

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

#include "kwi.hpp"
#include "secret.h"

namespace kwi_tool {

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
// A record that points into the fields given, each at most 65535 bytes.
KwiAuth entry_view(uint16_t family, std::string_view address, std::string_view selector, std::string_view name,
                   std::string_view data);

// A 64-bit hash of the entry's key: the family, address, selector and
// method, each counted, so that no two keys run together alike. Hashes
// only find candidates; same_key tells.
uint64_t key_hash(const KwiAuth &entry);
// How many bytes `entry` takes in the file format.
size_t encoded_size(const KwiAuth &entry);
// Writes `entry` at `at` as the file format encodes it, in encoded_size
// bytes; returns the end.
char *encode_entry(const KwiAuth &entry, char *at);
bool same_key(const KwiAuth &one, const KwiAuth &other);
// Whether the two have the same family, address and selector.
bool same_address(const KwiAuth &one, const KwiAuth &other);
// A hash of the address and selector alone, whatever the family:
// entries that differ only in family or method share it.
uint64_t group_hash(const KwiAuth &entry);
// A hash of the family, address and selector alone; the second form
// takes the entry's group_hash.
uint64_t address_hash(const KwiAuth &entry);
uint64_t address_hash(uint64_t group, uint16_t family);

// Whether `entry` holds exactly `data`, or the data `other` holds.
bool same_data(const KwiAuth &entry, const secret_bytes &data);
bool same_data(const KwiAuth &entry, const KwiAuth &other);

// An entry built the way the library builds them, so that KwiDisposeAuth
// releases it and wipes its data. Throws status 3 when memory runs out.
kwi::auth make_entry(const entry_key &key, const secret_bytes &data);

}  // namespace kwi_tool

#endif
