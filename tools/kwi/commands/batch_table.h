// SPDX-License-Identifier: MIT
// batch_table.h - the entries a batch's changes may touch, while they apply.
#ifndef KWI_TOOLS_KWI_BATCH_TABLE_H
#define KWI_TOOLS_KWI_BATCH_TABLE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "entry_arena.h"
#include "entry_model.h"
#include "hash_places.h"
#include "rewrite.h"
#include "secret.h"

namespace kwi_tool {

// The entries the changes may touch: copies of the file's, in order, with
// their places in the file, then those the changes add; and the places of
// each key by its hash, with and without the method. Entries are kept in
// their encoding in an arena, so that none costs a block of its own and
// all are wiped at once.
class entry_table {
public:
    // `by_address`: entries are also found by address alone, any method
    // (find without the name); else that index is never built. Room is
    // made for `expected` loaded entries, as many as the changes (most
    // name one entry): room that is never used is never touched, and the
    // records are not copied as they grow to that many.
    entry_table(bool by_address, size_t expected);
    // One of the file's entries, the one at `file_place`, before any change.
    // Throws status 3 when there are too many to number.
    void load(const in_place_entry &entry, uint64_t file_place);
    // Once the file's entries are loaded: they are indexed, with room for
    // `more`.
    void index_loaded(size_t more);
    // Adds `entry`, whose key_hash is `hash`.
    void append(const KwiAuth &entry, uint64_t hash);

    // The hash find looks `wanted` up by: key_hash, or address_hash
    // without the name.
    static uint64_t hash_of(const KwiAuth &wanted, bool with_name)
    {
        return with_name ? key_hash(wanted) : address_hash(wanted);
    }
    // Asks for where find will look for a hash_of, ahead of it.
    void prefetch(uint64_t hash, bool with_name) const;
    // The places of the live entries of `wanted`'s key, in order; without
    // the name (only for a table made `by_address`), of its address and
    // any method. `hash` is hash_of(wanted, with_name).
    void find(const KwiAuth &wanted, bool with_name, uint64_t hash, std::vector<size_t> *places) const;
    // The entry at `place` as the changes have left it so far.
    KwiAuth at(size_t place) const { return arena_.at(records_[place].now).auth; }
    // The entry at `place` becomes `entry`.
    void replace(size_t place, const KwiAuth &entry);
    // The entry at `place` keeps its data under another family, and the
    // key whose key_hash is `hash`.
    void set_family(size_t place, uint16_t family, uint64_t hash);
    void remove(size_t place) { records_[place].live = false; }

    // For the file's entries in order, read again: whether a change touched
    // `e`, at `file_place`, and if so whether it stays and as what (`now`).
    // Throws status 3 when the entry there is not the one the first reading
    // copied.
    enum fate { untouched, removed, kept };
    fate in_place_of(const in_place_entry &e, uint64_t file_place, const std::string &name,
                     in_place_entry *now);
    // After the second reading: throws status 3 unless it met every copy.
    void require_all_met(const std::string &name) const;
    // Writes the live entries that the changes added, in order.
    void write_added(rewrite &out) const;
    // Whether the changes cancel out: the file's entries in their places,
    // as they were, and nothing more.
    bool same_as_loaded() const;

private:
    struct record {
        uint64_t file_place;  // of a loaded entry
        entry_arena::place now, was;  // was: as loaded
        uint16_t was_family;          // the family `was` had when loaded
        bool live;
    };
    // Whether `e` is the entry `r` was when loaded.
    bool as_loaded(const record &r, const in_place_entry &e) const;
    void index(size_t place, uint64_t hash);
    size_t add_record(entry_arena::place where, uint64_t file_place);

    entry_arena arena_;
    std::vector<record> records_;
    std::vector<uint64_t> loaded_hashes_;  // each loaded entry's key_hash, until they are indexed
    size_t loaded_ = 0;
    size_t next_loaded_ = 0;  // the first not yet written again
    hash_places by_key_;
    bool by_address_needed_;
    hash_places by_address_;
};

}  // namespace kwi_tool

#endif
