// SPDX-License-Identifier: MIT
// hash_filter.h - whether a 64-bit hash may be among those added: a filter
// of bits that never misses one added, and takes one that was not for one
// in a hundred or so.
//
// Each hash sets three bits of one 64-bit word, so that a lookup reads one
// word where a table of the hashes would read a slot, and the whole filter
// is 16 bits a hash: for a pass over a large file that looks up every
// entry, it mostly stays in the cache where a table would not.
#ifndef KWI_TOOLS_KWI_HASH_FILTER_H
#define KWI_TOOLS_KWI_HASH_FILTER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <vector>

#include "compiler_hints.h"
#include "hash_places.h"

namespace kwi_tool {

class hash_filter {
public:
    // Room for `count` hashes at 16 bits each (a word for four).
    explicit hash_filter(size_t count) : words_(words_for(count)) {}
    void add(uint64_t hash)
    {
        const uint64_t mixed = mixed_hash(hash);
        std::atomic<uint64_t> &word = words_[word_of(mixed)];
        word.store(word.load(std::memory_order_relaxed) | bits_of(mixed), std::memory_order_relaxed);
    }
    // As add, while other threads add to the filter too; what they added
    // is seen once they are waited for.
    void add_shared(uint64_t hash)
    {
        const uint64_t mixed = mixed_hash(hash);
        words_[word_of(mixed)].fetch_or(bits_of(mixed), std::memory_order_relaxed);
    }
    bool may_contain(uint64_t hash) const
    {
        const uint64_t mixed = mixed_hash(hash);
        const uint64_t bits = bits_of(mixed);
        return (words_[word_of(mixed)].load(std::memory_order_relaxed) & bits) == bits;
    }
    // Asks for the word `hash` lies in ahead of its use. Inlined always, as
    // hash_places's is.
    KWI_ALWAYS_INLINE void prefetch(uint64_t hash) const
    {
#if defined(__GNUC__)
        __builtin_prefetch(&words_[word_of(mixed_hash(hash))]);
#else
        (void)hash;
#endif
    }

private:
    static size_t words_for(size_t count)
    {
        size_t words = 1;
        while (4 * words < count)
            words *= 2;
        return words;
    }
    size_t word_of(uint64_t mixed) const { return static_cast<size_t>(mixed >> 32) & (words_.size() - 1); }
    // Three bits of the word, from three six-bit fields of the low half.
    static uint64_t bits_of(uint64_t mixed)
    {
        return uint64_t{1} << (mixed & 63) | uint64_t{1} << (mixed >> 6 & 63) | uint64_t{1} << (mixed >> 12 & 63);
    }

    std::vector<std::atomic<uint64_t>> words_;  // zero at first
};

}  // namespace kwi_tool

#endif
