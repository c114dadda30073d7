// SPDX-License-Identifier: MIT
#include "entry_arena.h"

#include <string.h>

#include <algorithm>

#include "byte_order.h"
#include "entry_layout.h"
#include "entry_model.h"
#include "secret.h"
#include "status.h"

namespace kwi_tool {

namespace {

// Large enough that a file's entries take few blocks, small enough that
// the last block's unused part is a small share.
constexpr size_t block_bytes = size_t{1} << 20;
static_assert(block_bytes >= kwi::detail::entry_max_bytes, "a block holds the largest entry");

}  // namespace

char *entry_arena::room_for(size_t size, place *where)
{
    if (blocks_.empty() || used_ + size > blocks_.back().size()) {
        blocks_.emplace_back(block_bytes);
        used_ = 0;
    }
    *where = {static_cast<uint32_t>(blocks_.size() - 1), static_cast<uint32_t>(used_)};
    char *room = blocks_.back().data() + used_;
    used_ += size;
    return room;
}

entry_arena::place entry_arena::add(const in_place_entry &entry)
{
    place where;
    memcpy(room_for(entry.encoded_size, &where), entry.encoded, entry.encoded_size);
    return where;
}

entry_arena::place entry_arena::add(const KwiAuth &e)
{
    place where;
    encode_entry(e, room_for(encoded_size(e), &where));
    return where;
}

in_place_entry entry_arena::at(place where) const
{
    const secret_block &b = blocks_[where.block];
    // Only whole entries were put here: the view cannot fail.
    in_place_entry seen{};
    view_encoded(b.data() + where.offset, b.size() - where.offset, &seen);
    return seen;
}

uint16_t entry_arena::family_at(place where) const
{
    return kwi::detail::load_u16_be(reinterpret_cast<const unsigned char *>(blocks_[where.block].data()) + where.offset);
}

void entry_arena::set_family(place where, uint16_t family)
{
    char *entry = blocks_[where.block].data() + where.offset;
    kwi::detail::store_u16_be(family, reinterpret_cast<unsigned char *>(entry));
}

}  // namespace kwi_tool
