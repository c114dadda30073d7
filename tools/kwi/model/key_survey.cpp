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

bool same_key_without_address(KwiAuth one, KwiAuth other)
{
    one.address_length = 0;
    other.address_length = 0;
    return same_key(one, other);
}

}  // namespace

std::optional<uint64_t> key_survey::list(listing *to, uint64_t hash, const KwiAuth &e, bool without_address,
                                         int fd, const std::string &name)
{
    std::optional<uint64_t> answered;  // by an earlier entry of the same key
    to->table.for_each(hash, [&](uint32_t at) {
        if (answered || to->entries[at].hash != hash)
            return;
        const KwiAuth &earlier = read_entry_at(fd, to->entries[at].offset, &buffer_, name, "checked").auth;
        if (without_address ? same_key_without_address(earlier, e) : same_key(earlier, e))
            answered = to->entries[at].number;
    });
    if (!answered)
        insert(to, hash, name);
    return answered;
}

void key_survey::insert(listing *to, uint64_t hash, const std::string &name)
{
    if (to->entries.size() >= UINT32_MAX - 1)
        fail(status_file, name + ": too many entries to check at once");
    try {
        to->table.insert(hash, static_cast<uint32_t>(to->entries.size()));
        to->entries.push_back({hash, offset_, entries_});
    } catch (const std::bad_alloc &) {
        fail(status_file, "out of memory while indexing entry " + std::to_string(entries_));
    }
}

void key_survey::add(const in_place_entry &entry, int fd, const std::string &name)
{
    const KwiAuth &e = entry.auth;
    const uint64_t hash = keys_ahead_.of(entries_, [&] { return key_hash(e); });
    if (const std::optional<uint64_t> same = list(&keys_, hash, e, false, fd, name)) {
        try {
            duplicates_.push_back({entries_, *same});
        } catch (const std::bad_alloc &) {
            fail(status_file, "out of memory while indexing entry " + std::to_string(entries_));
        }
    } else {
        const bool wild = e.family == KWI_FAMILY_WILD;
        if (e.selector_length == 0 || (wild && e.address_length == 0))
            insert(&hiders_, hash, name);  // a new key: listed once
        // A wild entry answers for every address: it is found without its own.
        if (wild && e.address_length != 0)
            list(&wild_keys_, hash_without(e, true, false), e, true, fd, name);
    }
    offset_ += entry.encoded_size;
    ++entries_;
}

// The first entry before entry `before`, `later`, listed in `in` under
// `hash`, that hides it.
std::optional<uint64_t> key_survey::earliest(const listing &in, uint64_t hash, uint64_t before,
                                             const KwiAuth &later, int fd, const std::string &name)
{
    candidates_.clear();
    in.table.for_each(hash, [&](uint32_t at) {
        if (in.entries[at].hash == hash && in.entries[at].number < before)
            candidates_.push_back(at);
    });
    // Listed in the file's order: the first that answers is the earliest.
    std::sort(candidates_.begin(), candidates_.end());
    for (const uint64_t at : candidates_) {
        const KwiAuth &earlier = read_entry_at(fd, in.entries[at].offset, &buffer_, name, "checked").auth;
        if (shadows(earlier, later))
            return in.entries[at].number;
    }
    return std::nullopt;
}

void key_survey::prefetch_listing(const KwiAuth &e, uint64_t number)
{
    const uint64_t hash = key_hash(e);
    keys_ahead_.keep(number, hash);
    keys_.table.prefetch(hash);
    if (e.family == KWI_FAMILY_WILD && e.address_length != 0)
        wild_keys_.table.prefetch(hash_without(e, true, false));
}

// The hashes of the keys that would hide `e`: an earlier entry of the
// method with a wild family or its own, and an empty selector or its own.
size_t key_survey::hiding_hashes(const KwiAuth &e, uint64_t hashes[3])
{
    KwiAuth wild = e;
    wild.family = KWI_FAMILY_WILD;
    hashes[0] = hash_without(wild, true, true);
    size_t count = 1;
    if (e.selector_length != 0) {
        hashes[count++] = hash_without(wild, true, false);
        if (e.family != KWI_FAMILY_WILD)
            hashes[count++] = hash_without(e, false, true);
    }
    return count;
}

void key_survey::prefetch(const KwiAuth &e) const
{
    if (nothing_hides())
        return;
    uint64_t hashes[3];
    const size_t count = hiding_hashes(e, hashes);
    for (size_t i = 0; i < count; ++i) {
        hiders_.table.prefetch(hashes[i]);
        wild_keys_.table.prefetch(hashes[i]);
    }
}

std::optional<key_survey::finding> key_survey::judge(const in_place_entry &entry, int fd,
                                                     const std::string &name)
{
    const KwiAuth &e = entry.auth;
    const uint64_t number = judging_++;
    if (next_duplicate_ < duplicates_.size() && duplicates_[next_duplicate_].number == number)
        return finding{true, duplicates_[next_duplicate_++].earlier};
    if (nothing_hides())
        return std::nullopt;
    uint64_t hashes[3];
    const size_t count = hiding_hashes(e, hashes);
    std::optional<uint64_t> first;
    for (size_t i = 0; i < count; ++i) {
        for (const listing *in : {&hiders_, &wild_keys_}) {
            const std::optional<uint64_t> found = earliest(*in, hashes[i], number, e, fd, name);
            if (found && (!first || *found < *first))
                first = found;
        }
    }
    if (first)
        return finding{false, *first};
    return std::nullopt;
}

}  // namespace kwi_tool
