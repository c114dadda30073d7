// SPDX-License-Identifier: MIT
#include "key_survey.h"

#include <algorithm>
#include <new>

#include "entry_layout.h"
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

// The first entries show how large entries are: room is made for as many
// more as the file can hold of that size, an eighth more, and never for
// more than it can hold at all. Only a guess: the list grows past it, and
// room it does not fill is never written to.
void key_survey::make_room()
{
    const uint64_t guess = file_size_ / (offset_ / seen_.size()) * 9 / 8;
    const uint64_t most = std::min(file_size_ / kwi::detail::entry_min_bytes + 1, uint64_t{UINT32_MAX});
    try {
        seen_.reserve(static_cast<size_t>(std::min(guess, most)));
    } catch (const std::exception &) {
        // Too much to ask for at once: the list grows as it goes.
    }
}

void key_survey::add(const in_place_entry &entry, const std::string &name)
{
    const KwiAuth &e = entry.auth;
    const uint64_t number = seen_.size();
    if (number >= UINT32_MAX - 1)
        fail(status_file, name + ": too many entries to check at once");
    constexpr uint64_t sample = 4096;
    if (number == sample)
        make_room();
    const uint64_t hash = key_hash(e);
    const bool wild = e.family == KWI_FAMILY_WILD;
    try {
        seen_.push_back({hash, offset_});
        if (e.selector_length == 0 || wild)
            may_hide_.push_back({number, hash_without(e, true, false),
                                 e.selector_length == 0 || (wild && e.address_length == 0),
                                 wild && e.address_length != 0});
    } catch (const std::bad_alloc &) {
        fail(status_file, "out of memory while indexing entry " + std::to_string(number));
    }
    offset_ += entry.encoded_size;
}

KwiAuth key_survey::read_back(uint64_t number, secret_bytes *buffer, int fd, const std::string &name) const
{
    const uint64_t end = number + 1 < seen_.size() ? seen_[number + 1].offset : offset_;
    const uint64_t offset = seen_[number].offset;
    return read_entry_at(fd, offset, buffer, name, "checked", static_cast<size_t>(end - offset)).auth;
}

template <typename Listed>
std::optional<uint64_t> key_survey::first_alike(const hash_places &table, uint64_t hash, uint64_t number,
                                                bool without_address, Listed listed_at, int fd,
                                                const std::string &name)
{
    std::optional<uint64_t> first;
    std::optional<KwiAuth> later;  // read only for an equal hash
    table.for_each(hash, [&](uint32_t at) {
        const listed earlier = listed_at(at);
        if (first || earlier.hash != hash)
            return;
        if (!later)
            later = read_back(number, &later_buffer_, fd, name);
        const KwiAuth e = read_back(earlier.number, &buffer_, fd, name);
        if (without_address ? same_key_without_address(e, *later) : same_key(e, *later))
            first = earlier.number;
    });
    return first;
}

void key_survey::insert(listing *to, uint64_t hash, uint64_t number)
{
    try {
        to->table.insert(hash, static_cast<uint32_t>(to->entries.size()));
        to->entries.push_back({hash, number});
    } catch (const std::bad_alloc &) {
        fail(status_file, "out of memory while indexing entry " + std::to_string(number));
    }
}

void key_survey::list_wild(listing *to, uint64_t hash, uint64_t number, int fd, const std::string &name)
{
    const auto listed_at = [&](uint32_t at) { return to->entries[at]; };
    if (!first_alike(to->table, hash, number, true, listed_at, fd, name))
        insert(to, hash, number);
}

void key_survey::list_hider(const hider &h, int fd, const std::string &name)
{
    if (h.by_own_key)
        insert(&hiders_, seen_[h.number].hash, h.number);
    // A wild entry answers for every address: it is found without its own.
    if (h.by_address_free_key)
        list_wild(&wild_keys_, h.wild_hash, h.number, fd, name);
}

void key_survey::list_keys(int fd, const std::string &name)
{
    try {
        keys_.reserve(seen_.size());
    } catch (const std::bad_alloc &) {
        fail(status_file, "out of memory while indexing " + std::to_string(seen_.size()) + " entries");
    }
    size_t next_hider = 0;
    constexpr size_t distance = hash_places::prefetch_distance;
    for (uint64_t number = 0; number < seen_.size(); ++number) {
        if (number + distance < seen_.size())
            keys_.prefetch(seen_[number + distance].hash);
        const bool may_hide = next_hider < may_hide_.size() && may_hide_[next_hider].number == number;
        next_hider += may_hide ? 1 : 0;
        // A key is listed once, by its first entry.
        const auto listed_at = [&](uint32_t at) { return listed{seen_[at].hash, at}; };
        if (const std::optional<uint64_t> earlier
            = first_alike(keys_, seen_[number].hash, number, false, listed_at, fd, name)) {
            try {
                duplicates_.push_back({number, *earlier});
            } catch (const std::bad_alloc &) {
                fail(status_file, "out of memory while indexing entry " + std::to_string(number));
            }
            continue;
        }
        keys_.insert(seen_[number].hash, static_cast<uint32_t>(number));
        if (may_hide)
            list_hider(may_hide_[next_hider - 1], fd, name);
    }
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
        const KwiAuth earlier = read_back(in.entries[at].number, &buffer_, fd, name);
        if (shadows(earlier, later))
            return in.entries[at].number;
    }
    return std::nullopt;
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
