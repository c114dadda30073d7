// SPDX-License-Identifier: MIT
// entry_arena.h - entries kept in their encoding, in blocks of kwi's own.
//
// An entry is appended once and read in place after: no block per entry
// and no record to release one by one. The blocks never move (an entry is
// never split across two), so an entry's place holds while others are
// added, and all of them are wiped and freed at once when the arena goes.
#ifndef KWI_TOOLS_KWI_ENTRY_ARENA_H
#define KWI_TOOLS_KWI_ENTRY_ARENA_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "entry_reader.h"
#include "kwi.h"
#include "secret.h"

namespace kwi_tool {

class entry_arena {
public:
    // Where an entry lies: a block's number and the offset in it.
    struct place {
        uint32_t block;
        uint32_t offset;
        bool operator==(const place &other) const { return block == other.block && offset == other.offset; }
    };

    entry_arena() = default;
    entry_arena(const entry_arena &) = delete;
    entry_arena &operator=(const entry_arena &) = delete;

    // A copy of the entry's bytes as they were read.
    place add(const in_place_entry &entry);
    // The entry encoded, as the file format has it.
    place add(const KwiAuth &entry);
    // The entry there, seen in place: valid while the arena lives.
    in_place_entry at(place where) const;
    // Gives the entry there another family, in place.
    void set_family(place where, uint16_t family);
    uint16_t family_at(place where) const;

private:
    char *room_for(size_t size, place *where);

    std::vector<secret_block> blocks_;
    size_t used_ = 0;  // of the last block
};

}  // namespace kwi_tool

#endif
