// SPDX-License-Identifier: MIT
// batch_stages.h - runs of the file's entries, as a reading hands them
// over, copied into blocks that threads then work on: a long batch's two
// readings each go through a few such blocks, used again and again.
#ifndef KWI_TOOLS_KWI_BATCH_STAGES_H
#define KWI_TOOLS_KWI_BATCH_STAGES_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "entry_layout.h"
#include "entry_reader.h"
#include "secret.h"

namespace kwi_tool {

constexpr size_t stage_bytes = size_t{1} << 20;
static_assert(stage_bytes >= kwi::detail::entry_max_bytes, "a block holds the largest entry");

// Hands `part` the run of `count` whole entries in `size` bytes in parts
// of whole entries, none longer than a block.
template <typename Part> void in_block_parts(const char *bytes, size_t size, uint64_t count, Part part)
{
    while (size > stage_bytes) {
        size_t length = 0;
        uint64_t entries = 0;
        in_place_entry seen{};
        while (view_encoded(bytes + length, size - length, &seen) && length + seen.encoded_size <= stage_bytes) {
            length += seen.encoded_size;
            ++entries;
        }
        part(bytes, length, entries);
        bytes += length;
        size -= length;
        count -= entries;
    }
    part(bytes, size, count);
}

// A block of runs, in the file's order.
class run_block {
public:
    run_block() : bytes_(stage_bytes) {}
    bool has_room_for(size_t size) const { return bytes_.size() - used_ >= size; }
    bool empty() const { return runs_.empty(); }
    // `count` whole entries in `size` bytes, the first at `first_place`.
    void add(const char *bytes, size_t size, uint64_t first_place, uint64_t count)
    {
        memcpy(bytes_.data() + used_, bytes, size);
        runs_.push_back({first_place, count, used_, size});
        used_ += size;
    }
    void clear()
    {
        used_ = 0;
        runs_.clear();
    }
    // The entry at `offset`, in no more than `size` bytes, as for_each_entry
    // saw it: only whole entries were copied here, so the view cannot fail.
    in_place_entry at(size_t offset, size_t size) const
    {
        in_place_entry seen{};
        view_encoded(bytes_.data() + offset, size, &seen);
        return seen;
    }
    // Each entry with its place in the file and its offset in the block.
    template <typename See> void for_each_entry(See see) const
    {
        for (const run &r : runs_) {
            size_t offset = r.offset;
            for (uint64_t i = 0; i < r.count; ++i) {
                const in_place_entry seen = at(offset, r.offset + r.size - offset);
                see(seen, r.first_place + i, offset);
                offset += seen.encoded_size;
            }
        }
    }
    // The first entry's place in the file, and the place after the last.
    uint64_t first_place() const { return runs_.empty() ? 0 : runs_.front().first_place; }
    uint64_t end_place() const { return runs_.empty() ? 0 : runs_.back().first_place + runs_.back().count; }

private:
    struct run {
        uint64_t first_place, count;
        size_t offset, size;
    };
    secret_block bytes_;
    size_t used_ = 0;
    std::vector<run> runs_;
};

}  // namespace kwi_tool

#endif
