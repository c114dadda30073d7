// SPDX-License-Identifier: MIT
// The input's first bytes are a request (family, address, selector and a
// preference list); the rest is the authority file that both lookups scan.
// A small straightforward model of the lookup rules decodes the same file
// and says which entry each lookup must return, or that none matches; any
// difference stops the fuzzer.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kwi.h"

namespace {

std::string authority_path;

class reader {
public:
    reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    // A block of exactly its length, so that any read past it is caught.
    std::unique_ptr<char[]> bytes(size_t length)
    {
        auto block = std::make_unique<char[]>(length == 0 ? 1 : length);
        for (size_t i = 0; i < length; ++i)
            block[i] = static_cast<char>(byte());
        return block;
    }
    const uint8_t *rest() const { return data_ + at_; }
    size_t rest_size() const { return at_ < size_ ? size_ - at_ : 0; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

// Lengths above 16 bits must be handled too: the high byte of each length
// picks one of them now and then.
uint32_t length_of(reader &in, uint8_t *stored)
{
    const uint8_t mode = in.byte();
    *stored = static_cast<uint8_t>(in.byte() % 24);
    return (mode & 0x80) ? *stored + 65536u : *stored;
}

struct model_entry {
    uint32_t family;
    std::string address, selector, name, data;
};

// Entries up to the first one the bytes do not hold whole.
std::vector<model_entry> decode(const uint8_t *data, size_t size)
{
    std::vector<model_entry> entries;
    size_t at = 0;
    auto u16 = [&](uint32_t *value) {
        if (size - at < 2)
            return false;
        *value = static_cast<uint32_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        return true;
    };
    auto counted = [&](std::string *out) {
        uint32_t length;
        if (!u16(&length) || size - at < length)
            return false;
        out->assign(reinterpret_cast<const char *>(data + at), length);
        at += length;
        return true;
    };
    for (;;) {
        model_entry e;
        if (!u16(&e.family) || !counted(&e.address) || !counted(&e.selector)
            || !counted(&e.name) || !counted(&e.data))
            return entries;
        entries.push_back(e);
    }
}

// Request values are whole 32-bit numbers; 65535 is the wild family.
bool equal(uint32_t length, const char *bytes, const std::string &stored)
{
    return length == stored.size() && memcmp(bytes, stored.data(), stored.size()) == 0;
}

bool address_matches(uint32_t family, uint32_t length, const char *address,
                     const model_entry &e)
{
    return family == 65535 || e.family == 65535
        || (family == e.family && equal(length, address, e.address));
}

bool key_matches(uint32_t length, const char *bytes, const std::string &stored)
{
    return length == 0 || stored.empty() || equal(length, bytes, stored);
}

// strncmp over the entry's name length.
bool same_name(const char *preferred, const std::string &name)
{
    return strncmp(preferred, name.data(), name.size()) == 0;
}

bool same_entry(const KwiAuth *auth, const model_entry *expected)
{
    if (auth == nullptr || expected == nullptr)
        return auth == nullptr && expected == nullptr;
    auto is = [](uint16_t length, const char *bytes, const std::string &stored) {
        return length == stored.size()
            && (length == 0 || memcmp(bytes, stored.data(), length) == 0);
    };
    return auth->family == expected->family
        && is(auth->address_length, auth->address, expected->address)
        && is(auth->selector_length, auth->selector, expected->selector)
        && is(auth->name_length, auth->name, expected->name)
        && is(auth->data_length, auth->data, expected->data);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char pattern[] = "/tmp/kwi-fuzz-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0)
        abort();
    close(fd);
    authority_path = pattern;
    setenv("KWIAUTHORITY", authority_path.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader in(data, size);
    uint32_t family = in.byte();
    family = family << 8 | in.byte();
    if (in.byte() & 1)
        family += 65536;  // never wild, whatever the low bits say
    uint8_t address_stored, selector_stored, name_stored;
    const uint32_t address_length = length_of(in, &address_stored);
    const auto address = in.bytes(address_stored);
    const uint32_t selector_length = length_of(in, &selector_stored);
    const auto selector = in.bytes(selector_stored);
    const uint32_t name_length = length_of(in, &name_stored);
    const auto name = in.bytes(name_stored);
    const int32_t count = static_cast<int8_t>(in.byte()) % 5;
    std::vector<std::unique_ptr<char[]>> names;
    std::vector<const char *> name_pointers;
    std::vector<uint32_t> lengths;
    for (int32_t i = 0; i < count; ++i) {
        uint8_t stored;
        lengths.push_back(length_of(in, &stored));
        names.push_back(in.bytes(stored));
        name_pointers.push_back(names.back().get());
    }

    FILE *file = fopen(authority_path.c_str(), "wb");
    if (file == nullptr)
        abort();
    fwrite(in.rest(), 1, in.rest_size(), file);
    fclose(file);

    const std::vector<model_entry> entries = decode(in.rest(), in.rest_size());
    const model_entry *first = nullptr;
    const model_entry *best = nullptr;
    int32_t best_rank = count;
    for (const model_entry &e : entries) {
        if (!address_matches(family, address_length, address.get(), e)
            || !key_matches(selector_length, selector.get(), e.selector))
            continue;
        if (first == nullptr && key_matches(name_length, name.get(), e.name))
            first = &e;
        if (count == 0 && best == nullptr)
            best = &e;
        for (int32_t i = 0; i < best_rank; ++i) {
            if (lengths[i] == e.name.size() && same_name(name_pointers[i], e.name)) {
                best = &e;
                best_rank = i;
                break;
            }
        }
    }

    // Lengths above a block's size are never used to read it: a stored
    // length is what the block holds, and larger ones compare unequal.
    KwiAuth *by_address = KwiGetAuthByAddr(family, address_length, address.get(),
                                           selector_length, selector.get(), name_length,
                                           name.get());
    if (!same_entry(by_address, first))
        __builtin_trap();
    KwiDisposeAuth(by_address);
    KwiAuth *by_preference = KwiGetBestAuthByAddr(family, address_length, address.get(),
                                                  selector_length, selector.get(), count,
                                                  name_pointers.data(), lengths.data());
    if (!same_entry(by_preference, best))
        __builtin_trap();
    KwiDisposeAuth(by_preference);
    return 0;
}
