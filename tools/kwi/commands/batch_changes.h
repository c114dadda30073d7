// SPDX-License-Identifier: MIT
// batch_changes.h - the changes that batch reads, one a line, each checked
// before the file is touched.
#ifndef KWI_TOOLS_KWI_BATCH_CHANGES_H
#define KWI_TOOLS_KWI_BATCH_CHANGES_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "entry_model.h"
#include "hash_filter.h"
#include "text_chunks.h"

namespace kwi_tool {

struct change {
    enum kind_t { add, add_if_missing, remove, set_family, set_data } kind;
    bool with_name;  // false: remove with any method
    uint8_t group;   // its entry's address_group, which every entry it finds shares
    uint16_t new_family;
    uint64_t line;
    KwiAuth entry;  // the key and the data; a key without a name has an empty one
    // What the change looks entries up by: its key's hash (entry_table::
    // hash_of), and for set-family that of the key it moves them to.
    uint64_t key_hash, moved_hash;
};

// The changes, in order, kept in the chunks they were parsed in: each
// chunk's entries are encoded in one block, with what its parsing noted of
// them beside it, so a change costs no block of its own, and all are
// wiped when the list goes.
class change_list {
public:
    size_t size() const { return count_; }
    // Whether a change finds entries by address alone (remove without a
    // method).
    bool any_without_name() const { return without_name_; }
    // Keeps the chunk's changes, its first line being `first_line`.
    void add_part(std::unique_ptr<parsed_chunk> part, uint64_t first_line);
    // The addresses that the changes name, by their hashes (address_hash):
    // the entries of the file that a change may touch have one of them,
    // and a few others pass too.
    hash_filter named_addresses() const;
    // Sorts each chunk's changes by their groups' partition_of, of
    // `partitions`, keeping their order within each; 1 sorts nothing.
    void split(size_t partitions);
    // How many changes walk gives of `partition`.
    size_t size_of(size_t partition) const;

    // The changes of one partition, in order; of partition 0 of 1, all.
    class walk {
    public:
        walk(const change_list &list, size_t partition);
        bool next(change *c);

    private:
        void enter(size_t part);

        const change_list &list_;
        size_t partition_;
        size_t part_ = 0, at_ = 0, end_ = 0;  // in the part's order
    };

private:
    struct part {
        std::unique_ptr<parsed_chunk> chunk;
        uint64_t first_line;
        // Once split: the changes' indexes by partition, and where each
        // partition's begin (one more, for the end). Empty: all, in order.
        std::vector<uint32_t> order, starts;
    };
    std::vector<part> parts_;
    size_t count_ = 0;
    bool without_name_ = false;
};

// Reads the changes of the file at `path`, or of standard input for "-"
// (not echoed at a terminal), into `list`, with their hashes: the lines are
// parsed a chunk at a time, a few chunks at once. Throws status 2 for a
// line that is no change, naming the line, and for empty DATA unless
// `empty_data`; status 3 when the source cannot be read.
void read_changes(const std::string &path, bool empty_data, change_list *list);

}  // namespace kwi_tool

#endif
