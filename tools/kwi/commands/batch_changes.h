// SPDX-License-Identifier: MIT
// batch_changes.h - the changes that batch reads, one a line, each checked
// before the file is touched.
#ifndef KWI_TOOLS_KWI_BATCH_CHANGES_H
#define KWI_TOOLS_KWI_BATCH_CHANGES_H

#include <stdint.h>

#include <string>
#include <vector>

#include "entry_model.h"
#include "hash_places.h"
#include "secret.h"

namespace kwi_tool {

struct change {
    enum kind_t { add, add_if_missing, remove, set_family, set_data } kind;
    uint64_t line;
    entry_key key;  // no name: remove with any method
    secret_bytes data;
    uint16_t new_family = 0;
};

// The changes of the file at `path`, or of standard input for "-" (not
// echoed at a terminal). Throws status 2 for a line that is no change,
// naming the line, and for empty DATA unless `empty_data`; status 3 when
// the source cannot be read.
std::vector<change> read_changes(const std::string &path, bool empty_data);

// The addresses that the changes name, by their hashes (address_hash): the
// entries of the file that a change may touch have one of them.
hash_places named_addresses(const std::vector<change> &changes);

}  // namespace kwi_tool

#endif
