// SPDX-License-Identifier: MIT
// key_survey.h - the entries of a file that no lookup can return: those of
// a key that an earlier entry has (duplicate-key), and those that an
// earlier entry hides (shadowed, shadow.h), found without holding entries.
//
// The file is read twice. The first reading lists every entry by a 64-bit
// hash of its key, with its offset and number (24 bytes, and two slots of
// a flat table, 16). An entry whose key an earlier one has is not listed
// again: it is a duplicate of that one, noted then, and the earlier answers
// for it as what hides another. The few entries that can hide another
// entry that is not of their key (those with an empty selector, and the
// wild ones, by their own key when their address is empty, else by their
// address-free key) are listed apart as well. The second reading judges
// each entry by the hashes of the keys that would hide it, in those small
// listings, and reads back from the file only an earlier entry whose hash
// meets one: hashes find candidates, keys are compared in full.
#ifndef KWI_TOOLS_KWI_KEY_SURVEY_H
#define KWI_TOOLS_KWI_KEY_SURVEY_H

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "entry_reader.h"
#include "hash_places.h"
#include "secret.h"

namespace kwi_tool {

class key_survey {
public:
    // The first reading: every entry in order. An entry whose key's hash an
    // earlier one has is told from it by reading that one back from the
    // file open on `fd`. Throws status 3.
    void add(const in_place_entry &entry, int fd, const std::string &name);

    struct finding {
        bool duplicate;    // else shadowed
        uint64_t earlier;  // the number of the entry that comes first
    };
    // The second reading, in the same order: what hides `entry`, if any.
    // Earlier entries are read back from the file open on `fd`, which the
    // first reading saw; throws status 3 when it does not hold them now.
    std::optional<finding> judge(const in_place_entry &entry, int fd, const std::string &name);
    // Ask for the slots that add(entry) and judge(entry) will look at,
    // ahead of them.
    // `number` is the entry's, for add to find the hash worked out here.
    void prefetch_listing(const KwiAuth &entry, uint64_t number);
    void prefetch(const KwiAuth &entry) const;
    uint64_t entries() const { return entries_; }
    // Whether no entry can hide one of another key: then none is shadowed,
    // and the duplicates the first reading met are all there is to find.
    bool nothing_hides() const { return hiders_.entries.empty() && wild_keys_.entries.empty(); }
    struct duplicate {
        uint64_t number;
        uint64_t earlier;
    };
    const std::vector<duplicate> &duplicates() const { return duplicates_; }

private:
    struct listed {
        uint64_t hash;
        uint64_t offset;
        uint64_t number;
    };
    // Entries by one kind of key: their own, or a wild entry's without its
    // address.
    struct listing {
        std::vector<listed> entries;
        hash_places table;
    };
    // Lists `e` under `hash` unless an earlier entry listed there has the
    // same key (without the address when `without_address`): its number
    // then, and nothing is listed.
    std::optional<uint64_t> list(listing *to, uint64_t hash, const KwiAuth &e, bool without_address, int fd,
                                 const std::string &name);
    void insert(listing *to, uint64_t hash, const std::string &name);
    static size_t hiding_hashes(const KwiAuth &e, uint64_t hashes[3]);
    std::optional<uint64_t> earliest(const listing &in, uint64_t hash, uint64_t before, const KwiAuth &later,
                                     int fd, const std::string &name);

    listing keys_;        // every key
    listing hiders_;      // the keys with an empty selector, and wild ones without an address
    listing wild_keys_;   // wild entries with an address, by their address-free key
    std::vector<duplicate> duplicates_;  // in the file's order
    size_t next_duplicate_ = 0;          // the first the second reading has not met
    uint64_t entries_ = 0;
    uint64_t offset_ = 0;    // of the entry the first reading is at
    uint64_t judging_ = 0;   // the number of the entry the second reading is at
    secret_bytes buffer_;    // an earlier entry read back
    std::vector<uint64_t> candidates_;
    hashes_ahead keys_ahead_;
};

}  // namespace kwi_tool

#endif
