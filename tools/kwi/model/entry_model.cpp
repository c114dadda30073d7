// SPDX-License-Identifier: MIT
#include "entry_model.h"

#include <stdlib.h>
#include <string.h>

#include "byte_order.h"
#include "entry_layout.h"
#include "status.h"

namespace kwi_tool {

using kwi::detail::view;

namespace {

char *copy_block(std::string_view bytes)
{
    if (bytes.empty())
        return nullptr;
    auto *block = static_cast<char *>(malloc(bytes.size()));
    if (block == nullptr)
        fail(status_file, "out of memory");
    memcpy(block, bytes.data(), bytes.size());
    return block;
}

constexpr uint64_t hash_start = 0xcbf29ce484222325ull;

// One word into the hash: a multiply spreads it upwards, the shift brings
// the high bits down again. Eight bytes a step, where a byte a step would
// make hashing a large share of what batch, check and import do.
uint64_t mix_word(uint64_t hash, uint64_t word)
{
    hash ^= word;
    hash *= 0x9e3779b97f4a7c15ull;
    return hash ^ (hash >> 32);
}

// The bytes of a string whose count was mixed in already: eight a step,
// and the last few read as whole words too (overlapping, or the first,
// middle and last byte of one to three), so that no call copies a few
// bytes at a time. The count tells how they were read.
KWI_ALWAYS_INLINE uint64_t mix_bytes(uint64_t h, const char *bytes, uint16_t length)
{
    const auto *in = reinterpret_cast<const unsigned char *>(bytes);
    size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        uint64_t word;
        memcpy(&word, in + at, 8);
        h = mix_word(h, word);
    }
    const size_t left = length - at;
    if (left >= 4) {
        uint32_t first, last;
        memcpy(&first, in + at, 4);
        memcpy(&last, in + length - 4, 4);
        h = mix_word(h, first | uint64_t{last} << 32);
    } else if (left != 0) {
        h = mix_word(h, in[at] | uint64_t{in[at + left / 2]} << 8 | uint64_t{in[length - 1]} << 16);
    }
    return h;
}

}  // namespace

bool entry_key::matches(const KwiAuth &entry) const
{
    return entry.family == family && view(entry.address, entry.address_length) == address
        && view(entry.selector, entry.selector_length) == selector
        && (!name || view(entry.name, entry.name_length) == *name);
}

KwiAuth entry_view(const entry_key &key, std::string_view data)
{
    return entry_view(key.family, key.address, key.selector, key.name ? std::string_view(*key.name) : "", data);
}

KwiAuth entry_view(uint16_t family, std::string_view address, std::string_view selector, std::string_view name,
                   std::string_view data)
{
    const auto bytes = [](std::string_view s) { return s.empty() ? nullptr : const_cast<char *>(s.data()); };
    return {family,
            static_cast<uint16_t>(address.size()),
            bytes(address),
            static_cast<uint16_t>(selector.size()),
            bytes(selector),
            static_cast<uint16_t>(name.size()),
            bytes(name),
            static_cast<uint16_t>(data.size()),
            bytes(data)};
}

size_t encoded_size(const KwiAuth &entry)
{
    return kwi::detail::entry_min_bytes + size_t{entry.address_length} + entry.selector_length
        + entry.name_length + entry.data_length;
}

namespace {

char *put_counted(char *at, const char *bytes, uint16_t length)
{
    kwi::detail::store_u16_be(length, reinterpret_cast<unsigned char *>(at));
    if (length != 0)
        memcpy(at + kwi::detail::entry_count_bytes, bytes, length);
    return at + kwi::detail::entry_count_bytes + length;
}

}  // namespace

char *encode_entry(const KwiAuth &e, char *at)
{
    kwi::detail::store_u16_be(e.family, reinterpret_cast<unsigned char *>(at));
    at += kwi::detail::entry_count_bytes;
    at = put_counted(at, e.address, e.address_length);
    at = put_counted(at, e.selector, e.selector_length);
    at = put_counted(at, e.name, e.name_length);
    return put_counted(at, e.data, e.data_length);
}

uint64_t key_hash(const KwiAuth &entry)
{
    // The family and the three counts first, in one word: so no two keys
    // run together alike.
    uint64_t hash = mix_word(hash_start, entry.family | uint64_t{entry.address_length} << 16
                                             | uint64_t{entry.selector_length} << 32
                                             | uint64_t{entry.name_length} << 48);
    hash = mix_bytes(hash, entry.address, entry.address_length);
    hash = mix_bytes(hash, entry.selector, entry.selector_length);
    return mix_bytes(hash, entry.name, entry.name_length);
}

uint64_t group_hash(const KwiAuth &entry)
{
    KwiAuth address_alone = entry;
    address_alone.family = 0;
    address_alone.name_length = 0;
    return key_hash(address_alone);
}

uint64_t address_hash(const KwiAuth &entry) { return address_hash(group_hash(entry), entry.family); }

// The family last, so that a reader that has the group's hash already
// pays a word for it.
uint64_t address_hash(uint64_t group, uint16_t family) { return mix_word(group, family); }

bool same_address(const KwiAuth &one, const KwiAuth &other)
{
    return one.family == other.family
        && view(one.address, one.address_length) == view(other.address, other.address_length)
        && view(one.selector, one.selector_length) == view(other.selector, other.selector_length);
}

bool same_key(const KwiAuth &one, const KwiAuth &other)
{
    return same_address(one, other) && view(one.name, one.name_length) == view(other.name, other.name_length);
}

bool same_data(const KwiAuth &entry, const secret_bytes &data)
{
    return view(entry.data, entry.data_length) == std::string_view(data.data(), data.size());
}

bool same_data(const KwiAuth &entry, const KwiAuth &other)
{
    return view(entry.data, entry.data_length) == view(other.data, other.data_length);
}

kwi::auth make_entry(const entry_key &key, const secret_bytes &data)
{
    auto *record = static_cast<KwiAuth *>(calloc(1, sizeof(KwiAuth)));
    if (record == nullptr)
        fail(status_file, "out of memory");
    kwi::auth entry(record);
    record->family = key.family;
    record->address_length = static_cast<uint16_t>(key.address.size());
    record->address = copy_block(key.address);
    record->selector_length = static_cast<uint16_t>(key.selector.size());
    record->selector = copy_block(key.selector);
    record->name_length = static_cast<uint16_t>(key.name->size());
    record->name = copy_block(*key.name);
    record->data_length = static_cast<uint16_t>(data.size());
    record->data = copy_block(std::string_view(data.data(), data.size()));
    return entry;
}

}  // namespace kwi_tool
