// SPDX-License-Identifier: MIT
// hash_places.h - numbers listed by a 64-bit hash, in one flat table.
//
// Open addressing with linear probing, at most half full, its size a power
// of two: a lookup reads a slot or two where a node-based map would chase a
// pointer per node, and the table is one block, freed at once. Each slot
// keeps 32 bits of the hash, from which its place is also taken, so the
// table can grow without the full hashes. Hashes only find candidates: two
// hashes can share those bits, and the caller tells the numbers it gets
// apart by what they stand for. A hash can list many numbers: the first
// takes the slot, the others are chained beside the table.
#ifndef KWI_TOOLS_KWI_HASH_PLACES_H
#define KWI_TOOLS_KWI_HASH_PLACES_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "compiler_hints.h"

namespace kwi_tool {

// The hash's bits mixed, each into the top half too: FNV-style hashes
// vary most in their low bits, and a table's place or a filter's word is
// taken from the high ones.
inline uint64_t mixed_hash(uint64_t hash)
{
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    return hash;
}

class hash_places {
public:
    hash_places() : slots_(16, slot{0, 0}) {}
    // Room for `count` numbers before the table grows.
    void reserve(size_t count)
    {
        size_t size = 16;
        while (size < 2 * count)
            size *= 2;
        if (size > slots_.size())
            resize(size);
    }
    void insert(uint64_t hash, uint32_t number)
    {
        if (2 * used_ >= slots_.size())
            resize(2 * slots_.size());
        const uint32_t tag = tag_of(hash);
        slot &first = slots_[place_of(slots_, tag)];
        if (first.number != 0) {
            add_repeat(tag, number);
            return;
        }
        first = {tag, number + 1};
        ++used_;
    }
    // Calls `each` with every number listed under a hash that shares this
    // one's bits, in the order they were listed.
    template <typename F> void for_each(uint64_t hash, F each) const
    {
        const uint32_t tag = tag_of(hash);
        const slot &first = slots_[place_of(slots_, tag)];
        if (first.number == 0)
            return;
        each(first.number - 1);
        if (repeats_.empty())
            return;
        const repeat &more = repeats_[place_of(repeats_, tag)];
        for (uint32_t at = more.first; at != 0; at = numbers_[at - 1].next)
            each(numbers_[at - 1].number);
    }
    // Asks for the slot that `hash` starts at ahead of its use: a loop over
    // many hashes that asks a few steps ahead waits for memory far less.
    // Inlined always: GCC takes a function that only prefetches for one
    // without effects, and drops the calls to it.
    KWI_ALWAYS_INLINE void prefetch(uint64_t hash) const
    {
#if defined(__GNUC__)
        __builtin_prefetch(&slots_[tag_of(hash) & mask()]);
#else
        (void)hash;
#endif
    }
    // Inserts numbers `first` on, one for each of `hashes`, each slot asked
    // for a few steps ahead.
    void insert_all(const std::vector<uint64_t> &hashes, uint32_t first)
    {
        reserve(used_ + hashes.size());
        for (size_t i = 0; i < hashes.size(); ++i) {
            if (i + prefetch_distance < hashes.size())
                prefetch(hashes[i + prefetch_distance]);
            insert(hashes[i], static_cast<uint32_t>(first + i));
        }
    }
    bool contains(uint64_t hash) const { return !is_free(slots_[place_of(slots_, tag_of(hash))]); }

    static constexpr size_t prefetch_distance = 8;

private:
    // A tag's first number; the ones listed after it under the same tag
    // are chained apart, so that a key of many entries fills one slot, not
    // a run that every later insertion would walk.
    struct slot {
        uint32_t tag;
        uint32_t number;  // 1 + the number; 0 for a free slot
    };
    struct repeat {
        uint32_t tag;
        uint32_t first, last;  // 1 + their place in numbers_; 0 for a free slot
    };
    struct chained {
        uint32_t number;
        uint32_t next;  // 1 + its place in numbers_; 0 at the end
    };
    // The mixed hash's top bits.
    static uint32_t tag_of(uint64_t hash) { return static_cast<uint32_t>(mixed_hash(hash) >> 32); }
    size_t mask() const { return slots_.size() - 1; }
    // Where `tag` is in `table`, or the free slot it would take.
    template <typename Slot> static size_t place_of(const std::vector<Slot> &table, uint32_t tag)
    {
        const size_t mask = table.size() - 1;
        size_t at = tag & mask;
        while (!is_free(table[at]) && table[at].tag != tag)
            at = (at + 1) & mask;
        return at;
    }
    static bool is_free(const slot &s) { return s.number == 0; }
    static bool is_free(const repeat &r) { return r.first == 0; }
        void add_repeat(uint32_t tag, uint32_t number)
    {
        if (2 * repeated_tags_ >= repeats_.size())
            resize_repeats(repeats_.empty() ? 16 : 2 * repeats_.size());
        numbers_.push_back({number, 0});
        const uint32_t at = static_cast<uint32_t>(numbers_.size());
        repeat &r = repeats_[place_of(repeats_, tag)];
        if (r.first == 0) {
            r = {tag, at, at};
            ++repeated_tags_;
            return;
        }
        numbers_[r.last - 1].next = at;
        r.last = at;
    }
    void resize(size_t size)
    {
        std::vector<slot> old(size, slot{0, 0});
        old.swap(slots_);
        for (const slot &s : old)
            if (!is_free(s))
                slots_[place_of(slots_, s.tag)] = s;
    }
    void resize_repeats(size_t size)
    {
        std::vector<repeat> old(size, repeat{0, 0, 0});
        old.swap(repeats_);
        for (const repeat &r : old)
            if (!is_free(r))
                repeats_[place_of(repeats_, r.tag)] = r;
    }

    std::vector<slot> slots_;
    size_t used_ = 0;
    std::vector<repeat> repeats_;  // empty until a tag is listed twice
    size_t repeated_tags_ = 0;
    std::vector<chained> numbers_;
};

// The hashes worked out for the entries a reader's scout showed a few
// ahead, kept until those entries come: each is worked out once, not once
// to ask memory ahead and again to use it.
class hashes_ahead {
public:
    void keep(uint64_t number, uint64_t hash) { ring_[number % ring_size] = {number + 1, hash}; }
    // The hash kept for entry `number`, or what `work_out()` gives.
    template <typename F> uint64_t of(uint64_t number, F work_out) const
    {
        const kept &k = ring_[number % ring_size];
        return k.number_plus_one == number + 1 ? k.hash : work_out();
    }

private:
    static constexpr size_t ring_size = 32;  // more than a scout sees ahead
    struct kept {
        uint64_t number_plus_one;  // 0: none
        uint64_t hash;
    };
    kept ring_[ring_size] = {};
};

}  // namespace kwi_tool

#endif
