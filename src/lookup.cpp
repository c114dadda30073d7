// SPDX-License-Identifier: MIT
// The two lookups: one sequential pass over the authority file, built on
// the public KwiReadAuth and KwiDisposeAuth and on KwiFileName's rules.
// Every entry read is either returned or released before the call returns,
// and the stream is closed, exactly once, on every way out.
#include <stdlib.h>
#include <string.h>

#include "file_name.h"
#include "kwi.h"
#include "platform.h"
#include "stream_buffer.h"

namespace {

// Request values are whole 32-bit numbers: a request length above 65535
// equals no stored length, and no family but exactly 65535 is wild.
bool same_bytes(uint32_t request_length, const char *request,
                uint16_t entry_length, const char *entry)
{
    if (request_length != entry_length)
        return false;
    return entry_length == 0 || memcmp(request, entry, entry_length) == 0;
}

bool address_matches(uint32_t family, uint32_t address_length,
                     const char *address, const KwiAuth &entry)
{
    if (family == KWI_FAMILY_WILD || entry.family == KWI_FAMILY_WILD)
        return true;
    return entry.family == family
        && same_bytes(address_length, address, entry.address_length,
                      entry.address);
}

// An empty key on either side matches any.
bool key_matches(uint32_t length, const char *bytes, uint16_t entry_length,
                 const char *entry_bytes)
{
    return length == 0 || entry_length == 0
        || same_bytes(length, bytes, entry_length, entry_bytes);
}

// strncmp's rule over `length` positions: a zero byte on both sides ends
// the comparison with a match.
bool names_equal(const char *preferred, const char *entry, uint16_t length)
{
    for (uint16_t i = 0; i < length; ++i) {
        if (preferred[i] != entry[i])
            return false;
        if (preferred[i] == '\0')
            return true;
    }
    return true;
}

// The authority file, open for one pass, at a path of its own: another
// thread's KwiFileName cannot change or free it meanwhile. Its stream
// buffer holds the file's raw bytes, secrets included, so it lives outside
// the heap (and off a thread's stack, which may be small), and is cleared
// once the stream is closed.
class authority_file {
public:
    authority_file()
    {
        path_ = kwi::detail::copy_file_name();
        if (path_ == nullptr || !kwi::platform::readable(path_))
            return;
        buffer_ = kwi::detail::take_stream_buffer();
        if (buffer_ == nullptr)
            return;
        file_ = kwi::platform::open_for_reading(path_);
        if (file_ != nullptr)
            setvbuf(file_, buffer_, _IOFBF, kwi::detail::stream_buffer_bytes);
    }
    ~authority_file()
    {
        if (file_ != nullptr)
            fclose(file_);
        if (buffer_ != nullptr)
            kwi::detail::return_stream_buffer(buffer_);
        free(path_);
    }
    authority_file(const authority_file &) = delete;
    authority_file &operator=(const authority_file &) = delete;

    FILE *stream() const { return file_; }

private:
    char *path_ = nullptr;
    char *buffer_ = nullptr;
    FILE *file_ = nullptr;
};

// The rank of `entry` among the first `below` preferred names, or `below`
// when none of them matches.
int32_t rank_of(const KwiAuth &entry, int32_t below,
                const char *const *preferred_names,
                const uint32_t *preferred_lengths)
{
    for (int32_t i = 0; i < below; ++i) {
        if (preferred_lengths[i] == entry.name_length
            && names_equal(preferred_names[i], entry.name, entry.name_length))
            return i;
    }
    return below;
}

}  // namespace

extern "C" KWI_API KwiAuth *KwiGetAuthByAddr(
    uint32_t family, uint32_t address_length, const char *address,
    uint32_t selector_length, const char *selector, uint32_t name_length,
    const char *name) noexcept
{
    authority_file file;
    if (file.stream() == nullptr)
        return nullptr;
    KwiAuth *entry;
    while ((entry = KwiReadAuth(file.stream())) != nullptr) {
        if (address_matches(family, address_length, address, *entry)
            && key_matches(selector_length, selector, entry->selector_length,
                           entry->selector)
            && key_matches(name_length, name, entry->name_length, entry->name))
            break;
        KwiDisposeAuth(entry);
    }
    return entry;
}

extern "C" KWI_API KwiAuth *KwiGetBestAuthByAddr(
    uint32_t family, uint32_t address_length, const char *address,
    uint32_t selector_length, const char *selector, int32_t preferred_count,
    const char *const *preferred_names,
    const uint32_t *preferred_lengths) noexcept
{
    authority_file file;
    if (file.stream() == nullptr)
        return nullptr;
    KwiAuth *best = nullptr;
    int32_t best_rank = preferred_count;
    KwiAuth *entry;
    while ((entry = KwiReadAuth(file.stream())) != nullptr) {
        if (!address_matches(family, address_length, address, *entry)
            || !key_matches(selector_length, selector, entry->selector_length,
                            entry->selector)) {
            KwiDisposeAuth(entry);
            continue;
        }
        // Only reached with an empty preference list: any name will do.
        if (best_rank == 0) {
            best = entry;
            break;
        }
        const int32_t rank =
            rank_of(*entry, best_rank, preferred_names, preferred_lengths);
        if (rank >= best_rank) {
            KwiDisposeAuth(entry);
            continue;
        }
        KwiDisposeAuth(best);
        best = entry;
        best_rank = rank;
        if (best_rank == 0)
            break;  // nothing later can rank better
    }
    return best;
}
