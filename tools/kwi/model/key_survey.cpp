// SPDX-License-Identifier: MIT
#include "key_survey.h"

#include <algorithm>
#include <new>

#include "entry_model.h"
#include "shadow.h"
#include "status.h"

namespace kwi_tool {

namespace {

// The hash of `e`'s key with the parts a finder leaves out left out.
uint64_t hash_without(KwiAuth e, bool address, bool selector)
{
    if (address)
        e.address_length = 0;
    if (selector)
        e.selector_length = 0;
    return key_hash(e);
}

}  // namespace

void key_survey::put(uint64_t hash)
{
    try {
        index_.push_back({hash, offset_, entries_});
    } catch (const std::bad_alloc &) {
        fail(status_file, "out of memory while indexing entry " + std::to_string(entries_));
    }
}

void key_survey::add(const in_place_entry &entry)
{
    const KwiAuth &e = entry.auth;
    put(key_hash(e));
    // A wild entry answers for every address: it is found without its own.
    if (e.family == KWI_FAMILY_WILD && e.address_length != 0)
        put(hash_without(e, true, false));
    offset_ += entry.encoded_size;
    ++entries_;
}

void key_survey::finish_index()
{
    std::sort(index_.begin(), index_.end(), [](const indexed &a, const indexed &b) {
        return a.hash != b.hash ? a.hash < b.hash : a.number < b.number;
    });
    // Hashes spread evenly: their top bits find a short run of the index at
    // once, where a search through it all would miss the cache at each step.
    bucket_bits_ = 1;
    while (bucket_bits_ < 40 && (uint64_t{4} << bucket_bits_) <= index_.size())
        ++bucket_bits_;
    try {
        bucket_starts_.assign((size_t{1} << bucket_bits_) + 1, 0);
    } catch (const std::bad_alloc &) {
        fail(status_file, "out of memory while indexing the entries");
    }
    size_t at = 0;
    for (size_t bucket = 0; bucket < bucket_starts_.size() - 1; ++bucket) {
        bucket_starts_[bucket] = at;
        while (at < index_.size() && bucket_of(index_[at].hash) == bucket)
            ++at;
    }
    bucket_starts_.back() = index_.size();
}

size_t key_survey::bucket_of(uint64_t hash) const { return static_cast<size_t>(hash >> (64 - bucket_bits_)); }

// The first entry before entry `before`, `later`, whose key has `hash` and
// that has the same key as `later` (a duplicate), or hides it.
std::optional<uint64_t> key_survey::earliest(uint64_t hash, uint64_t before, const KwiAuth &later,
                                             bool duplicate, int fd, const std::string &name)
{
    const size_t bucket = bucket_of(hash);
    const auto end = index_.begin() + static_cast<std::ptrdiff_t>(bucket_starts_[bucket + 1]);
    auto at = std::lower_bound(index_.begin() + static_cast<std::ptrdiff_t>(bucket_starts_[bucket]), end,
                               hash, [](const indexed &e, uint64_t h) { return e.hash < h; });
    for (; at != end && at->hash == hash && at->number < before; ++at) {
        const KwiAuth &earlier = read_entry_at(fd, at->offset, &buffer_, name, "checked").auth;
        if (duplicate ? same_key(earlier, later) : shadows(earlier, later))
            return at->number;
    }
    return std::nullopt;
}

std::optional<key_survey::finding> key_survey::judge(const in_place_entry &entry, int fd,
                                                     const std::string &name)
{
    const KwiAuth &e = entry.auth;
    const uint64_t number = judging_++;
    if (const std::optional<uint64_t> same = earliest(key_hash(e), number, e, true, fd, name))
        return finding{true, *same};
    // What can hide it: an earlier entry of the method with a wild family or
    // its own, and an empty selector or its own.
    KwiAuth wild = e;
    wild.family = KWI_FAMILY_WILD;
    uint64_t hashes[3] = {hash_without(wild, true, true)};
    size_t count = 1;
    if (e.selector_length != 0) {
        hashes[count++] = hash_without(wild, true, false);
        if (e.family != KWI_FAMILY_WILD)
            hashes[count++] = hash_without(e, false, true);
    }
    std::optional<uint64_t> first;
    for (size_t i = 0; i < count; ++i) {
        const std::optional<uint64_t> found = earliest(hashes[i], number, e, false, fd, name);
        if (found && (!first || *found < *first))
            first = found;
    }
    if (first)
        return finding{false, *first};
    return std::nullopt;
}

}  // namespace kwi_tool
