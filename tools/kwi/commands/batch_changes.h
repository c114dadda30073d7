// SPDX-License-Identifier: MIT
// batch_changes.h - the changes that batch reads, one a line, each checked
// before the file is touched.
#ifndef KWI_TOOLS_KWI_BATCH_CHANGES_H
#define KWI_TOOLS_KWI_BATCH_CHANGES_H

#include <stdint.h>

#include <string>
#include <vector>

#include "entry_arena.h"
#include "entry_model.h"
#include "hash_filter.h"
#include "secret.h"

namespace kwi_tool {

struct change {
    enum kind_t { add, add_if_missing, remove, set_family, set_data } kind;
    bool with_name;  // false: remove with any method
    uint16_t new_family;
    uint64_t line;
    entry_arena::place entry;  // the key and the data, in `change_list::entries`
    // What the change looks entries up by: its key's hash (entry_table::
    // hash_of), and for set-family that of the key it moves them to.
    uint64_t key_hash, moved_hash;
};

// The changes, in order, their keys and data encoded as entries in an
// arena: a change costs no block of its own, and all are wiped at once.
struct change_list {
    std::vector<change> changes;
    entry_arena entries;
    // The hashes of the addresses the changes name (address_hash), until
    // named_addresses takes them.
    std::vector<uint64_t> addresses;
    // The change's key and data; a key without a name has an empty one.
    KwiAuth entry(const change &c) const { return entries.at(c.entry).auth; }
};

// Reads the changes of the file at `path`, or of standard input for "-"
// (not echoed at a terminal), into `list`, with their hashes: the lines are
// parsed a chunk at a time, a few chunks at once. Throws status 2 for a
// line that is no change, naming the line, and for empty DATA unless
// `empty_data`; status 3 when the source cannot be read.
void read_changes(const std::string &path, bool empty_data, change_list *list);

// The addresses that the changes name, by their hashes (address_hash): the
// entries of the file that a change may touch have one of them, and a few
// others pass too. Takes the list's address hashes.
hash_filter named_addresses(change_list *list);

}  // namespace kwi_tool

#endif
