// SPDX-License-Identifier: MIT
// batch_table.h - the entries a batch's changes may touch, while they apply.
#ifndef KWI_TOOLS_KWI_BATCH_TABLE_H
#define KWI_TOOLS_KWI_BATCH_TABLE_H

#include <stdint.h>

#include <memory>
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
    // Adds `entry`, whose key_hash is `hash`, for the change on `line`.
    void append(const KwiAuth &entry, uint64_t hash, uint64_t line);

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

    // The loaded entry at `place` met again in the second reading as `e`:
    // whether it stays, and as what (`now`). Throws status 3 when `e` is not
    // the entry the first reading copied.
    enum fate { untouched, removed, kept };
    fate read_again(size_t place, const in_place_entry &e, const std::string &name, in_place_entry *now) const;
    uint64_t file_place_of(size_t place) const { return records_[place].origin; }
    // The first loaded entry at or after `file_place` (loaded() if none).
    size_t first_loaded_from(uint64_t file_place) const;
    // The entries the changes added follow the loaded ones: from place
    // loaded() to size(), each under the line of the change that added it.
    size_t loaded() const { return loaded_; }
    size_t size() const { return records_.size(); }
    uint64_t line_that_added(size_t place) const { return records_[place].origin; }
    // Writes the added entry at `place` unless a change removed it since.
    void write_added(size_t place, rewrite &out) const;
    // Whether the changes cancel out: the file's entries in their places,
    // as they were, and nothing more.
    bool same_as_loaded() const;

private:
    struct record {
        uint64_t origin;  // a loaded entry's place in the file; an added one's line
        entry_arena::place now, was;  // was: as loaded
        uint16_t was_family;          // the family `was` had when loaded
        bool live;
    };
    // Whether `e` is the entry `r` was when loaded.
    bool as_loaded(const record &r, const in_place_entry &e) const;
    void index(size_t place, uint64_t hash);
    size_t add_record(entry_arena::place where, uint64_t origin);

    entry_arena arena_;
    std::vector<record> records_;
    std::vector<uint64_t> loaded_hashes_;  // the loaded entries' key_hash, until indexed
    size_t loaded_ = 0;
    hash_places by_key_;
    bool by_address_needed_;
    hash_places by_address_;
};

// Which of 256 groups an entry's address and selector fall in, by its
// group_hash, whatever its family and method: every entry a change finds
// is in the change's own group.
inline uint8_t address_group(uint64_t group)
{
    return static_cast<uint8_t>(mixed_hash(group) >> 56);
}

// The partition, of `partitions` (1 to 256), that holds `group`.
inline size_t partition_of(uint8_t group, size_t partitions)
{
    return size_t{group} * partitions >> 8;
}

// The entries a batch may touch, split by address_group into tables that
// the changes apply to on threads of their own, a partition each: as no
// change finds an entry of another group, no two threads share an entry,
// and each partition's changes meet what they would meet in one table.
class entry_tables {
public:
    // As entry_table's, for `partitions` tables (1 to 256).
    entry_tables(bool by_address, size_t expected, size_t partitions);
    size_t partitions() const { return tables_.size(); }
    entry_table &table(size_t partition) { return *tables_[partition]; }
    // The file's entry at `file_place`, whose group_hash is `group`, into
    // its partition's table.
    void load(const in_place_entry &entry, uint64_t file_place, uint64_t group);
    // The same in two steps, for loading on threads: each partition's
    // entries into table(partition_for(group)), on one thread a table; the
    // second reading then goes by part_read_again.
    size_t partition_for(uint64_t group) const { return partition_of(address_group(group), tables_.size()); }
    // For the file's entries in order, read again: whether a change touched
    // `e`, at `file_place`, and if so whether it stays and as what (`now`).
    // Throws status 3 when the entry there is not the one the first reading
    // copied.
    entry_table::fate in_place_of(const in_place_entry &e, uint64_t file_place, const std::string &name,
                                  in_place_entry *now);
    // A part of the file, the entries from `first_place` to before
    // `end_place`, read again on a thread of its own, each in the table of
    // its group: a loaded copy is met where it is in the file.
    class part_read_again {
    public:
        part_read_again(const entry_tables &tables, uint64_t first_place, uint64_t end_place);
        // As in_place_of, for the part's entries in order.
        entry_table::fate fate_of(const in_place_entry &e, uint64_t file_place, const std::string &name,
                                  in_place_entry *now);
        // Throws status 3 unless every copy of the part's entries was met.
        void require_all_met(const std::string &name) const;

    private:
        const entry_tables &tables_;
        std::vector<size_t> next_, end_;  // each table's, in its places
    };
    // After a second reading in parts: throws status 3 where an entry was
    // copied from at or after `count`, the entries that reading read.
    void require_none_from(uint64_t count, const std::string &name) const;
    // After a second reading by in_place_of: throws status 3 unless it met
    // every copy.
    void require_all_met(const std::string &name) const;
    // Writes the live entries that the changes added, in the order of the
    // changes that added them.
    void write_added(rewrite &out) const;
    bool same_as_loaded() const;

private:
    std::vector<std::unique_ptr<entry_table>> tables_;
    std::vector<uint8_t> loaded_partitions_;  // each loaded entry's, in the file's order, by load()
    size_t next_loaded_ = 0;                   // the first not yet read again
    std::vector<size_t> next_in_table_;        // and its place in each table
};

}  // namespace kwi_tool

#endif
