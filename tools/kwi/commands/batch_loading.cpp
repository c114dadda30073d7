// SPDX-License-Identifier: MIT
#include "batch_loading.h"

#include "entry_model.h"

namespace kwi_tool {

namespace {

// The blocks, as many as may be on their way at once, and how many of
// them may wait to be sorted before the oldest goes to the partitions'
// threads: by then it is sorted, most likely.
constexpr size_t stages = 8;
constexpr size_t sorting_ahead = 2;
constexpr size_t sorting_threads = 4;

}  // namespace

table_loading::table_loading(entry_tables &tables, const hash_filter &named)
    : tables_(tables), named_(named), sorters_(sorting_threads), stages_(stages)
{
    for (size_t p = 0; p < tables.partitions(); ++p)
        loaders_.push_back(std::make_unique<worker_threads>(1));
}

void table_loading::offer_run(const char *bytes, size_t size, uint64_t count)
{
    in_block_parts(bytes, size, count, [this](const char *part, size_t length, uint64_t entries) {
        stage_run(part, length, entries);
    });
}

void table_loading::stage_run(const char *bytes, size_t size, uint64_t count)
{
    if (!stages_[current_].runs.has_room_for(size))
        hand_over();
    stages_[current_].runs.add(bytes, size, next_place_, count);
    next_place_ += count;
}

// On a sorting thread: the entries of the block's runs, which of them the
// filter lets by, and into which partition each goes; the filter's words
// are asked for a few entries ahead, as the first reading's scout asks for
// them.
void table_loading::sort(stage &s) const
{
    constexpr size_t distance = hash_places::prefetch_distance;
    const auto judge = [&](staged_entry &e) {
        if (!named_.may_contain(e.address))
            e.partition = passed_over;
    };
    s.runs.for_each_entry([&](const in_place_entry &seen, uint64_t place, size_t offset) {
        const uint64_t group = group_hash(seen.auth);
        const uint64_t address = address_hash(group, seen.auth.family);
        named_.prefetch(address);
        s.entries.push_back({place, address, static_cast<uint32_t>(offset),
                             static_cast<uint32_t>(seen.encoded_size),
                             static_cast<uint8_t>(tables_.partition_for(group))});
        if (s.entries.size() > distance)
            judge(s.entries[s.entries.size() - 1 - distance]);
    });
    for (size_t i = s.entries.size() > distance ? s.entries.size() - distance : 0; i < s.entries.size(); ++i)
        judge(s.entries[i]);
}

// On the partition's thread, which loads the blocks in turn.
void table_loading::load(const stage &s, size_t partition) const
{
    entry_table &table = tables_.table(partition);
    for (const staged_entry &e : s.entries)
        if (e.partition == partition)
            table.load(s.runs.at(e.offset, e.size), e.file_place);
}

// The current block goes to be sorted, and the oldest being sorted to the
// partitions' threads; the next block to fill is used again once its
// entries are loaded.
void table_loading::hand_over()
{
    stage &full = stages_[current_];
    full.busy = true;
    full.sorted = sorters_.run([this, &full] { sort(full); });
    being_sorted_.push_back(&full);
    while (being_sorted_.size() > sorting_ahead)
        start_loading();
    current_ = (current_ + 1) % stages_.size();
    wait_loaded(stages_[current_]);
}

// The oldest block being sorted, once it is, to every partition's thread.
void table_loading::start_loading()
{
    stage &s = *being_sorted_.front();
    being_sorted_.pop_front();
    s.sorted.get();
    for (size_t p = 0; p < loaders_.size(); ++p)
        s.loaded.push_back(loaders_[p]->run([this, &s, p] { load(s, p); }));
}

void table_loading::wait_loaded(stage &s)
{
    if (!s.busy)
        return;
    while (s.loaded.empty())
        start_loading();  // it is still being sorted: it and those before it go on
    for (queued_job &job : s.loaded)
        job.get();
    s.loaded.clear();
    s.runs.clear();
    s.entries.clear();
    s.busy = false;
}

void table_loading::finish()
{
    if (!stages_[current_].runs.empty())
        hand_over();
    while (!being_sorted_.empty())
        start_loading();
    // The oldest first: where a job waits for its caller, that keeps each
    // partition's entries in the file's order.
    for (size_t i = 0; i < stages_.size(); ++i)
        wait_loaded(stages_[(current_ + i) % stages_.size()]);
}

}  // namespace kwi_tool
