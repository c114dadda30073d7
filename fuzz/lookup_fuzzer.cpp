// The input's first bytes are a request (family, address, selector and a
// preference list); the rest is the authority file that both lookups scan.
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

    // Lengths above a block's size are never used to read it: a stored
    // length is what the block holds, and larger ones compare unequal.
    KwiDisposeAuth(KwiGetAuthByAddr(family, address_length, address.get(), selector_length,
                                    selector.get(), name_length, name.get()));
    KwiDisposeAuth(KwiGetBestAuthByAddr(family, address_length, address.get(),
                                        selector_length, selector.get(), count,
                                        name_pointers.data(), lengths.data()));
    return 0;
}
