// SPDX-License-Identifier: MIT
#include "batch_table.h"

#include <string.h>

#include <algorithm>

#include "status.h"

namespace kwi_tool {

namespace {

// The second reading did not meet what the first one copied.
[[noreturn]] void refuse_as_changed(const std::string &name)
{
    fail(status_file, name + " changed while batch read it; nothing was changed");
}

// The encodings past the family, which set_family may have changed.
bool same_but_family(const in_place_entry &one, const in_place_entry &other)
{
    return one.encoded_size == other.encoded_size
        && memcmp(one.encoded + 2, other.encoded + 2, one.encoded_size - 2) == 0;
}

}  // namespace

entry_table::entry_table(bool by_address, size_t expected) : by_address_needed_(by_address)
{
    records_.reserve(expected);
    loaded_hashes_.reserve(expected);
}

bool entry_table::as_loaded(const record &r, const in_place_entry &e) const
{
    return e.auth.family == r.was_family && same_but_family(e, arena_.at(r.was));
}

size_t entry_table::add_record(entry_arena::place where, uint64_t origin)
{
    if (records_.size() >= UINT32_MAX - 1)
        fail(status_file, "too many entries for one batch");
    records_.push_back({origin, where, where, arena_.family_at(where), true});
    return records_.size() - 1;
}

// The key's hash is worked out as the entry is loaded: a long batch loads
// on threads of their own while the file is read, not on the one that
// applies the changes.
void entry_table::load(const in_place_entry &entry, uint64_t file_place)
{
    add_record(arena_.add(entry), file_place);
    loaded_hashes_.push_back(key_hash(entry.auth));
    loaded_ = records_.size();
}

// The hashes by address are worked out here, on the thread that applies
// the changes, as only a remove without a method needs them.
void entry_table::index_loaded(size_t more)
{
    by_key_.reserve(loaded_ + more);
    by_key_.insert_all(loaded_hashes_, 0);
    std::vector<uint64_t>().swap(loaded_hashes_);
    if (!by_address_needed_)
        return;
    std::vector<uint64_t> hashes;
    hashes.reserve(loaded_);
    for (size_t place = 0; place < loaded_; ++place)
        hashes.push_back(address_hash(at(place)));
    by_address_.reserve(loaded_ + more);
    by_address_.insert_all(hashes, 0);
}

void entry_table::index(size_t place, uint64_t hash)
{
    by_key_.insert(hash, static_cast<uint32_t>(place));
    if (by_address_needed_)
        by_address_.insert(address_hash(at(place)), static_cast<uint32_t>(place));
}

void entry_table::append(const KwiAuth &entry, uint64_t hash, uint64_t line)
{
    index(add_record(arena_.add(entry), line), hash);
}

void entry_table::prefetch(uint64_t hash, bool with_name) const
{
    if (with_name)
        by_key_.prefetch(hash);
    else
        by_address_.prefetch(hash);
}

void entry_table::find(const KwiAuth &wanted, bool with_name, uint64_t hash, std::vector<size_t> *places) const
{
    places->clear();
    const auto found = [&](uint32_t place) {
        if (!records_[place].live)
            return;
        const KwiAuth e = at(place);
        if (with_name ? same_key(e, wanted) : same_address(e, wanted))
            places->push_back(place);
    };
    if (with_name)
        by_key_.for_each(hash, found);
    else
        by_address_.for_each(hash, found);
    // An entry whose key moved and came back is listed twice.
    std::sort(places->begin(), places->end());
    places->erase(std::unique(places->begin(), places->end()), places->end());
}

void entry_table::replace(size_t place, const KwiAuth &entry)
{
    const bool moved = !same_key(entry, at(place));
    records_[place].now = arena_.add(entry);
    if (moved)
        index(place, key_hash(entry));  // the old listing stays, and is checked
}

void entry_table::set_family(size_t place, uint16_t family, uint64_t hash)
{
    arena_.set_family(records_[place].now, family);
    index(place, hash);
}

size_t entry_table::first_loaded_from(uint64_t file_place) const
{
    const auto first = std::lower_bound(records_.begin(), records_.begin() + static_cast<ptrdiff_t>(loaded_),
                                        file_place, [](const record &r, uint64_t wanted) { return r.origin < wanted; });
    return static_cast<size_t>(first - records_.begin());
}

entry_table::fate entry_table::read_again(size_t place, const in_place_entry &e, const std::string &name,
                                          in_place_entry *now) const
{
    const record &r = records_[place];
    // Seen once where the entry was never replaced, as most are.
    const in_place_entry was = arena_.at(r.was);
    if (e.auth.family != r.was_family || !same_but_family(e, was))
        refuse_as_changed(name);
    if (!r.live)
        return removed;
    *now = r.now == r.was ? was : arena_.at(r.now);
    return kept;
}

void entry_table::write_added(size_t place, rewrite &out) const
{
    if (records_[place].live)
        out.write(arena_.at(records_[place].now));
}

bool entry_table::same_as_loaded() const
{
    for (size_t place = 0; place < records_.size(); ++place) {
        const record &r = records_[place];
        if (place >= loaded_ ? r.live : !r.live)
            return false;
        if (place >= loaded_)
            continue;
        // Where the entry was never replaced, only its family may differ.
        if (r.now == r.was ? arena_.family_at(r.now) != r.was_family : !as_loaded(r, arena_.at(r.now)))
            return false;
    }
    return true;
}

entry_tables::entry_tables(bool by_address, size_t expected, size_t partitions)
{
    // Room for a little more than an even share: the groups are hashes.
    const size_t share = expected / partitions + expected / partitions / 8 + 64;
    tables_.reserve(partitions);
    for (size_t i = 0; i < partitions; ++i)
        tables_.push_back(std::make_unique<entry_table>(by_address, partitions == 1 ? expected : share));
    next_in_table_.assign(partitions, 0);
    loaded_partitions_.reserve(expected);
}

void entry_tables::load(const in_place_entry &entry, uint64_t file_place, uint64_t group)
{
    const size_t partition = partition_for(group);
    tables_[partition]->load(entry, file_place);
    loaded_partitions_.push_back(static_cast<uint8_t>(partition));
}

entry_table::fate entry_tables::in_place_of(const in_place_entry &e, uint64_t file_place,
                                            const std::string &name, in_place_entry *now)
{
    if (next_loaded_ == loaded_partitions_.size())
        return entry_table::untouched;
    const size_t partition = loaded_partitions_[next_loaded_];
    const entry_table &table = *tables_[partition];
    const size_t place = next_in_table_[partition];
    if (table.file_place_of(place) != file_place)
        return entry_table::untouched;
    ++next_loaded_;
    ++next_in_table_[partition];
    return table.read_again(place, e, name, now);
}

entry_tables::part_read_again::part_read_again(const entry_tables &tables, uint64_t first_place,
                                               uint64_t end_place)
    : tables_(tables)
{
    for (const auto &table : tables.tables_) {
        next_.push_back(table->first_loaded_from(first_place));
        end_.push_back(table->first_loaded_from(end_place));
    }
}

// An entry that changed since it was copied may now fall in another group:
// its copy is then not met, which require_all_met tells.
entry_table::fate entry_tables::part_read_again::fate_of(const in_place_entry &e, uint64_t file_place,
                                                         const std::string &name, in_place_entry *now)
{
    const size_t partition = tables_.partition_for(group_hash(e.auth));
    const entry_table &table = *tables_.tables_[partition];
    size_t &next = next_[partition];
    if (next == end_[partition] || table.file_place_of(next) != file_place)
        return entry_table::untouched;
    return table.read_again(next++, e, name, now);
}

void entry_tables::part_read_again::require_all_met(const std::string &name) const
{
    if (next_ != end_)
        refuse_as_changed(name);
}

void entry_tables::require_none_from(uint64_t count, const std::string &name) const
{
    for (const auto &table : tables_)
        if (table->first_loaded_from(count) != table->loaded())
            refuse_as_changed(name);
}

void entry_tables::require_all_met(const std::string &name) const
{
    if (next_loaded_ != loaded_partitions_.size())
        refuse_as_changed(name);
}

// The partitions' added entries are each in their changes' order: merged
// by the lines of those changes, as one table would have them.
void entry_tables::write_added(rewrite &out) const
{
    std::vector<size_t> next;
    next.reserve(tables_.size());
    for (const auto &table : tables_)
        next.push_back(table->loaded());
    for (;;) {
        size_t first = tables_.size();
        uint64_t first_line = UINT64_MAX;
        for (size_t i = 0; i < tables_.size(); ++i)
            if (next[i] < tables_[i]->size() && tables_[i]->line_that_added(next[i]) < first_line) {
                first = i;
                first_line = tables_[i]->line_that_added(next[i]);
            }
        if (first == tables_.size())
            return;
        tables_[first]->write_added(next[first]++, out);
    }
}

bool entry_tables::same_as_loaded() const
{
    return std::all_of(tables_.begin(), tables_.end(), [](const auto &table) { return table->same_as_loaded(); });
}

}  // namespace kwi_tool
