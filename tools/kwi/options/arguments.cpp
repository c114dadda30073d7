// SPDX-License-Identifier: MIT
#include "arguments.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "status.h"

namespace kwi_tool {

using kwi::detail::view;

namespace {

constexpr size_t longest_string = 65535;

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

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

constexpr uint64_t fnv_offset = 0xcbf29ce484222325ull;
constexpr uint64_t fnv_prime = 0x100000001b3ull;

void mix(uint64_t *hash, const char *bytes, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        *hash ^= static_cast<unsigned char>(bytes[i]);
        *hash *= fnv_prime;
    }
}

void mix_counted(uint64_t *hash, const char *bytes, uint16_t length)
{
    const char count[2] = {static_cast<char>(length >> 8), static_cast<char>(length & 0xff)};
    mix(hash, count, sizeof count);
    mix(hash, bytes, length);
}

}  // namespace

uint16_t parse_family(const char *text)
{
    if (strcmp(text, "wild") == 0)
        return KWI_FAMILY_WILD;
    char *end = nullptr;
    errno = 0;
    const unsigned long value = strtoul(text, &end, 10);
    if (*text == '\0' || !isdigit(static_cast<unsigned char>(*text)) || *end != '\0' || errno != 0
        || value > 65535)
        fail(status_usage, std::string("FAMILY must be 0-65535 or \"wild\", not \"") + text + "\"");
    return static_cast<uint16_t>(value);
}

secret_bytes parse_hex(std::string_view text, const char *what)
{
    secret_bytes out;
    out.reserve(text.size() / 2);
    int high = -1;
    for (const char c : text) {
        if (c == ' ' || (c >= '\t' && c <= '\r'))  // white space, in any locale
            continue;
        const int digit = hex_digit(c);
        if (digit < 0)
            fail(status_usage, std::string(what) + " holds a character that is not a hex digit");
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<char>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0)
        fail(status_usage, std::string(what) + " has an odd number of hex digits");
    require_length(out.size(), what);
    return out;
}

std::string parse_bytes(const char *text, const char *what)
{
    std::string bytes;
    if (strncmp(text, "hex:", 4) == 0) {
        const secret_bytes decoded = parse_hex(text + 4, what);
        bytes.assign(decoded.begin(), decoded.end());
    } else {
        bytes = text;
    }
    require_length(bytes.size(), what);
    return bytes;
}

void require_length(size_t size, const char *what)
{
    if (size > longest_string)
        fail(status_usage, std::string(what) + " is longer than 65535 bytes");
}

std::string parse_method(const char *text) { return method_named(parse_bytes(text, "METHOD")); }

std::string method_named(std::string name)
{
    if (name.empty())
        fail(status_usage, "METHOD is empty: name a method, or leave METHOD out where any will do");
    return name;
}

bool entry_key::matches(const KwiAuth &entry) const
{
    return entry.family == family && view(entry.address, entry.address_length) == address
        && view(entry.selector, entry.selector_length) == selector
        && (!name || view(entry.name, entry.name_length) == *name);
}

KwiAuth entry_view(const entry_key &key, std::string_view data)
{
    const auto bytes = [](std::string_view s) { return s.empty() ? nullptr : const_cast<char *>(s.data()); };
    const std::string_view name = key.name ? std::string_view(*key.name) : std::string_view();
    return {key.family,
            static_cast<uint16_t>(key.address.size()),
            bytes(key.address),
            static_cast<uint16_t>(key.selector.size()),
            bytes(key.selector),
            static_cast<uint16_t>(name.size()),
            bytes(name),
            static_cast<uint16_t>(data.size()),
            bytes(data)};
}

entry_key parse_key(char *const *args, bool with_name)
{
    entry_key key{parse_family(args[0]), parse_bytes(args[1], "ADDRESS"),
                  parse_bytes(args[2], "SELECTOR"), std::nullopt};
    if (with_name)
        key.name = parse_method(args[3]);
    return key;
}

uint64_t key_hash(const KwiAuth &entry)
{
    uint64_t hash = fnv_offset;
    const char family[2] = {static_cast<char>(entry.family >> 8), static_cast<char>(entry.family & 0xff)};
    mix(&hash, family, sizeof family);
    mix_counted(&hash, entry.address, entry.address_length);
    mix_counted(&hash, entry.selector, entry.selector_length);
    mix_counted(&hash, entry.name, entry.name_length);
    return hash;
}

bool same_key(const KwiAuth &one, const KwiAuth &other)
{
    return one.family == other.family
        && view(one.address, one.address_length) == view(other.address, other.address_length)
        && view(one.selector, one.selector_length) == view(other.selector, other.selector_length)
        && view(one.name, one.name_length) == view(other.name, other.name_length);
}

bool same_data(const KwiAuth &entry, const secret_bytes &data)
{
    return view(entry.data, entry.data_length) == std::string_view(data.data(), data.size());
}

kwi::auth copy_entry(const KwiAuth &e)
{
    auto *record = static_cast<KwiAuth *>(calloc(1, sizeof(KwiAuth)));
    if (record == nullptr)
        fail(status_file, "out of memory");
    kwi::auth copy(record);
    *record = {e.family, e.address_length, nullptr, e.selector_length, nullptr,
               e.name_length, nullptr, e.data_length, nullptr};
    record->address = copy_block(view(e.address, e.address_length));
    record->selector = copy_block(view(e.selector, e.selector_length));
    record->name = copy_block(view(e.name, e.name_length));
    record->data = copy_block(view(e.data, e.data_length));
    return copy;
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
