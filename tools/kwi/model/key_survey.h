// SPDX-License-Identifier: MIT
// key_survey.h - the entries of a file that no lookup can return: those of
// a key that an earlier entry has (duplicate-key), and those that an
// earlier entry hides (shadowed, shadow.h), found without holding entries.
//
// The file is read twice. The first reading notes every entry's 64-bit
// key hash and offset (16 bytes), and apart the few entries that can hide
// an entry that is not of their key (those with an empty selector, and the
// wild ones). Once it ends, the entries are listed by key in a flat table
// sized for them all at once (two to four slots of 8 bytes each), in the
// file's order. An entry whose key an earlier one has is not listed: it is
// a duplicate of that one, and the earlier answers for it as what hides
// another. The few that can hide another are listed apart: those with an
// empty selector and the wild ones without an address by their own key,
// the wild ones with an address by their address-free key (as both, when a
// wild one with an address has an empty selector). The second reading
// judges each entry by the hashes of the keys that would hide it, in those
// small listings. An entry is read back from the file only where hashes
// meet: hashes find candidates, keys are compared in full.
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
    // For a file of `file_size` bytes: how many entries to make room for
    // is guessed from the first few.
    explicit key_survey(uint64_t file_size) : file_size_(file_size) {}
    // The first reading: every entry in order. Throws status 3.
    void add(const in_place_entry &entry, const std::string &name);
    // Once the first reading ended: the entries listed by key, duplicates
    // told from entries whose key's hash an earlier one shares by reading
    // both back from the file open on `fd`, which the first reading saw.
    // Throws status 3.
    void list_keys(int fd, const std::string &name);

    struct finding {
        bool duplicate;    // else shadowed
        uint64_t earlier;  // the number of the entry that comes first
    };
    // The second reading, in the same order: what hides `entry`, if any.
    // Earlier entries are read back from the file open on `fd`, which the
    // first reading saw; throws status 3 when it does not hold them now.
    std::optional<finding> judge(const in_place_entry &entry, int fd, const std::string &name);
    // Asks for the slots that judge(entry) will look at, ahead of it.
    void prefetch(const KwiAuth &entry) const;
    uint64_t entries() const { return seen_.size(); }
    // Whether no entry can hide one of another key: then none is shadowed,
    // and the duplicates list_keys found are all there is to find.
    bool nothing_hides() const { return hiders_.entries.empty() && wild_keys_.entries.empty(); }
    struct duplicate {
        uint64_t number;
        uint64_t earlier;
    };
    const std::vector<duplicate> &duplicates() const { return duplicates_; }

private:
    struct seen {
        uint64_t hash;  // of the key
        uint64_t offset;
    };
    // An entry that may hide one of another key, if it is the first of its
    // own.
    struct hider {
        uint64_t number;
        uint64_t wild_hash;        // of its address-free key
        bool by_own_key;           // an empty selector, or wild without an address
        bool by_address_free_key;  // wild with an address
    };
    struct listed {
        uint64_t hash;
        uint64_t number;
    };
    // Entries by one kind of key: their own, or a wild entry's without its
    // address.
    struct listing {
        std::vector<listed> entries;
        hash_places table;
    };
    // Entry `number` read back into `buffer`, whose size is known from
    // where the next one starts.
    KwiAuth read_back(uint64_t number, secret_bytes *buffer, int fd, const std::string &name) const;
    // The first entry listed in `table` under `hash` whose key is entry
    // `number`'s (without the address, when `without_address`), if any;
    // `listed_at(slot's number)` gives what is listed there.
    template <typename Listed>
    std::optional<uint64_t> first_alike(const hash_places &table, uint64_t hash, uint64_t number,
                                        bool without_address, Listed listed_at, int fd, const std::string &name);
    // Lists the hider in its listings, when its key is new.
    void list_hider(const hider &h, int fd, const std::string &name);
    // Lists entry `number` in `to` under `hash`, unless an earlier entry
    // listed there has the same address-free key.
    void list_wild(listing *to, uint64_t hash, uint64_t number, int fd, const std::string &name);
    void insert(listing *to, uint64_t hash, uint64_t number);
    void make_room();
    static size_t hiding_hashes(const KwiAuth &e, uint64_t hashes[3]);
    std::optional<uint64_t> earliest(const listing &in, uint64_t hash, uint64_t before, const KwiAuth &later,
                                     int fd, const std::string &name);

    uint64_t file_size_;
    std::vector<seen> seen_;  // every entry, by number
    uint64_t offset_ = 0;     // where the first reading is
    std::vector<hider> may_hide_;
    hash_places keys_;    // the first entry of every key, by number
    listing hiders_;      // the keys with an empty selector, and wild ones without an address
    listing wild_keys_;   // wild entries with an address, by their address-free key
    std::vector<duplicate> duplicates_;  // in the file's order
    size_t next_duplicate_ = 0;          // the first the second reading has not met
    uint64_t judging_ = 0;   // the number of the entry the second reading is at
    secret_bytes buffer_;    // an earlier entry read back
    secret_bytes later_buffer_;  // the entry it is compared with
    std::vector<uint64_t> candidates_;
};

}  // namespace kwi_tool

#endif
