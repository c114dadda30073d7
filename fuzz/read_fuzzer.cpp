// SPDX-License-Identifier: MIT
// Reads entries from the input until the reader gives up, checks each
// record's shape, and writes each back: the bytes written must equal the
// part of the input that was consumed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kwi.h"

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// Null exactly where the length is 0.
void check_shape(const KwiAuth &a)
{
    require((a.address_length == 0) == (a.address == nullptr));
    require((a.selector_length == 0) == (a.selector == nullptr));
    require((a.name_length == 0) == (a.name == nullptr));
    require((a.data_length == 0) == (a.data == nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::vector<uint8_t> input(data, data + size);
    FILE *in = fmemopen(input.data(), input.size(), "rb");
    char *written = nullptr;
    size_t written_size = 0;
    FILE *out = open_memstream(&written, &written_size);
    require(in != nullptr && out != nullptr);

    size_t consumed = 0;
    while (KwiAuth *auth = KwiReadAuth(in)) {
        check_shape(*auth);
        require(KwiWriteAuth(out, auth) == 1);
        consumed += 10u + auth->address_length + auth->selector_length + auth->name_length
            + auth->data_length;
        KwiDisposeAuth(auth);
    }
    require(fflush(out) == 0);
    require(written_size == consumed && consumed <= size);
    require(consumed == 0 || memcmp(written, data, consumed) == 0);
    fclose(out);
    fclose(in);
    free(written);
    return 0;
}
