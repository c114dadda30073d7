// SPDX-License-Identifier: MIT
#include "batch_rewriting.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace kwi_tool {

namespace {

// Blocks on their way at once: all but the one being filled are being
// rewritten, or wait to be written.
constexpr size_t stages = 8;

size_t rewriting_threads()
{
    const size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    return std::min(stages - 1, cpus - 1);
}

}  // namespace

table_rewriting::table_rewriting(entry_tables &tables, std::string name)
    : tables_(tables), name_(std::move(name)), rewriters_(rewriting_threads()), stages_(stages)
{
    for (stage &s : stages_)
        s.output.room_for(stage_bytes);
}

void table_rewriting::offer_run(const char *bytes, size_t size, uint64_t count, rewrite &out)
{
    in_block_parts(bytes, size, count,
                   [&](const char *part, size_t length, uint64_t entries) { stage_run(part, length, entries, out); });
}

void table_rewriting::stage_run(const char *bytes, size_t size, uint64_t count, rewrite &out)
{
    if (!stages_[current_].runs.has_room_for(size))
        hand_over(out);
    stages_[current_].runs.add(bytes, size, next_place_, count);
    next_place_ += count;
}

// On a rewriting thread. Entries that go out as they were read, one after
// another, are copied in one piece: the block's runs lie end to end. The
// output is reused from block to block, wiped first: a block that fails
// part way leaves nothing of the last one's past what it wrote.
void table_rewriting::rewrite_stage(stage &s) const
{
    filled_block &output = s.output;
    output.shrink_to(0);
    const char *unchanged = nullptr;  // entries that go out as they were, not yet copied
    size_t unchanged_size = 0;
    const auto copy_unchanged = [&] {
        if (unchanged != nullptr)
            output.append(unchanged, unchanged_size);
        unchanged = nullptr;
        unchanged_size = 0;
    };
    entry_tables::part_read_again part(tables_, s.runs.first_place(), s.runs.end_place());
    s.runs.for_each_entry([&](const in_place_entry &e, uint64_t place, size_t) {
        in_place_entry now{};
        const entry_table::fate fate = part.fate_of(e, place, name_, &now);
        if (fate == entry_table::untouched) {
            if (unchanged == nullptr)
                unchanged = e.encoded;
            unchanged_size += e.encoded_size;
            return;
        }
        copy_unchanged();
        if (fate == entry_table::kept)
            output.append(now.encoded, now.encoded_size);
    });
    copy_unchanged();
    part.require_all_met(name_);
}

// The current block goes to be rewritten, and then written; the next
// block to fill is used again once it is written.
void table_rewriting::hand_over(rewrite &out)
{
    stage &full = stages_[current_];
    full.busy = true;
    full.rewritten = rewriters_.run([this, &full] { rewrite_stage(full); });
    full.written = out.write_in_turn([&full] {
        full.rewritten.get();
        return std::make_pair(static_cast<const char *>(full.output.block.data()), full.output.used);
    });
    current_ = (current_ + 1) % stages_.size();
    wait_written(stages_[current_]);
}

void table_rewriting::wait_written(stage &s)
{
    if (!s.busy)
        return;
    s.written.get();
    s.busy = false;
    s.runs.clear();
}

void table_rewriting::finish(rewrite &out)
{
    if (!stages_[current_].runs.empty())
        hand_over(out);
    // The oldest first, the one after the current: the first failure in
    // the file's order is the one thrown.
    for (size_t i = 1; i <= stages_.size(); ++i)
        wait_written(stages_[(current_ + i) % stages_.size()]);
    tables_.require_none_from(next_place_, name_);
}

}  // namespace kwi_tool
