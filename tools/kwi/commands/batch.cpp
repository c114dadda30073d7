// SPDX-License-Identifier: MIT
// batch: many changes, read one a line and checked before the file is
// touched, applied in order under one lock and one rewrite: all or none.
//
// The file is read twice. The first reading copies only the entries whose
// address (family, address and selector) a change names, as a filter of
// the addresses' hashes tells (it lets a few others by, which no change
// then finds, and which stay as they were); the changes apply
// to those, with an index by key, so that each costs the same however many
// entries and changes there are. The second reading writes every other
// entry as it was read, and the copies in their places. Memory grows with
// the changes, not with the file.
//
// A long batch applies on several threads, each to the entries of its own
// groups of addresses (entry_tables): a change finds entries of its own
// group alone, so each thread meets what one thread would, and the change
// that fails first in the batch's order is the one reported. Its first
// reading hands the entries to threads that filter and load them
// (table_loading), its second to threads that meet them again and put
// together what goes out (table_rewriting), and what it no longer needs is
// freed on a thread too.
#include <stdio.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "batch_changes.h"
#include "batch_loading.h"
#include "batch_rewriting.h"
#include "batch_table.h"
#include "command_support.h"
#include "commands.h"
#include "output.h"
#include "secret.h"
#include "status.h"
#include "text_form.h"
#include "worker_threads.h"

namespace kwi_tool {

namespace {

struct tally {
    uint64_t added = 0, replaced = 0, removed = 0, unchanged = 0;

    tally &operator+=(const tally &other)
    {
        added += other.added;
        replaced += other.replaced;
        removed += other.removed;
        unchanged += other.unchanged;
        return *this;
    }
};

void refuse(const change &c, const std::string &name, const std::string &why)
{
    fail(status_no_match, line_place(name, c.line) + why + "; nothing was changed");
}

// add and add --if-missing: the entry, in place of the key's first one.
void apply_add(const change &c, const std::vector<size_t> &places, entry_table &table, tally &counts)
{
    const KwiAuth &entry = c.entry;
    if (places.empty()) {
        table.append(entry, c.key_hash, c.line);
        ++counts.added;
    } else if (c.kind == change::add_if_missing
               || (places.size() == 1 && same_data(table.at(places[0]), entry))) {
        ++counts.unchanged;
    } else {
        table.replace(places[0], entry);
        for (size_t i = 1; i < places.size(); ++i)
            table.remove(places[i]);
        ++counts.replaced;
    }
}

// The places a change finds: those of its key, and for set-family those
// of the key it moves to. Reused from change to change.
struct found_places {
    std::vector<size_t> of_key, taken;
};

// set-family and set-data: every entry of the key, each in its place.
void apply_set(const change &c, found_places &found, entry_table &table, tally &counts, const std::string &name)
{
    const KwiAuth &entry = c.entry;
    const std::vector<size_t> &places = found.of_key;
    if (places.empty())
        refuse(c, name, "no entry has this key");
    if (c.kind == change::set_family && c.new_family != entry.family) {
        KwiAuth moved = entry;
        moved.family = c.new_family;
        table.find(moved, true, c.moved_hash, &found.taken);
        if (!found.taken.empty())
            refuse(c, name, "an entry of the key with family " + std::to_string(c.new_family) + " exists already");
    }
    for (const size_t place : places) {
        const KwiAuth old = table.at(place);
        const bool same = c.kind == change::set_family ? c.new_family == old.family : same_data(old, entry);
        if (same) {
            ++counts.unchanged;
        } else if (c.kind == change::set_family) {
            table.set_family(place, c.new_family, c.moved_hash);
            ++counts.replaced;
        } else {
            table.replace(place, entry);
            ++counts.replaced;
        }
    }
}

// Applies one change; throws status 1 for a change that cannot apply.
void apply(const change &c, entry_table &table, tally &counts, const std::string &name, found_places &found)
{
    const std::vector<size_t> &places = found.of_key;
    table.find(c.entry, c.with_name, c.key_hash, &found.of_key);
    switch (c.kind) {
    case change::add:
    case change::add_if_missing:
        apply_add(c, places, table, counts);
        return;
    case change::remove:
        for (const size_t place : places)
            table.remove(place);
        counts.removed += places.size();
        return;
    case change::set_family:
    case change::set_data:
        apply_set(c, found, table, counts, name);
    }
}

// What one partition's changes did, and the first of them that failed.
struct partition_result {
    tally counts;
    uint64_t failed_line = UINT64_MAX;  // 0 for a failure before any change
    std::exception_ptr failure;
};

// Applies a partition's changes in order, each one's slots asked for a few
// changes ahead, until one fails.
void apply_all(const change_list &list, size_t partition, entry_table &table, const std::string &name,
               partition_result *result)
{
    constexpr size_t distance = hash_places::prefetch_distance;
    change ahead[2 * distance];  // change i's at i % (2 * distance)
    change_list::walk walk(list, partition);
    size_t seen = 0;  // the changes the walk has given
    const auto look_ahead = [&] {
        change &c = ahead[seen % (2 * distance)];
        if (!walk.next(&c))
            return;
        ++seen;
        table.prefetch(c.key_hash, c.with_name);
        // set-family looks for the key it moves the entries to as well.
        if (c.kind == change::set_family)
            table.prefetch(c.moved_hash, true);
    };
    for (size_t i = 0; i < distance; ++i)
        look_ahead();
    found_places found;
    for (size_t i = 0; i < seen; ++i) {
        look_ahead();
        const change &c = ahead[i % (2 * distance)];
        try {
            apply(c, table, result->counts, name, found);
        } catch (...) {
            result->failed_line = c.line;
            result->failure = std::current_exception();
            return;
        }
    }
}

// Indexes a partition's entries and applies its changes; whatever fails is
// kept for the caller's thread.
void apply_partition(const change_list &list, size_t partition, entry_table &table, const std::string &name,
                     partition_result *result) noexcept
{
    try {
        table.index_loaded(list.size_of(partition));
    } catch (...) {
        result->failed_line = 0;
        result->failure = std::current_exception();
        return;
    }
    apply_all(list, partition, table, name, result);
}

// A batch this short applies on one thread: more would cost more than
// they save. Past sixteen, the threads that load the partitions' tables
// would outnumber the CPUs most machines have.
constexpr size_t changes_per_partition = 2048;
constexpr size_t most_partitions = 16;

size_t partitions_for(size_t changes)
{
    const size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<size_t>(std::min(changes / changes_per_partition, cpus), 1, most_partitions);
}

// Every partition's changes, partition 0's on this thread; then the
// failure of the change first in order, if any, is thrown here.
void apply_in_partitions(const change_list &list, entry_tables &tables, tally &counts, const std::string &name)
{
    const size_t partitions = tables.partitions();
    std::vector<partition_result> results(partitions);
    worker_threads workers(partitions - 1);
    std::vector<queued_job> running;
    running.reserve(partitions);
    for (size_t p = 1; p < partitions; ++p)
        running.push_back(workers.run([&list, &tables, &name, &results, p] {
            apply_partition(list, p, tables.table(p), name, &results[p]);
        }));
    apply_partition(list, 0, tables.table(0), name, &results[0]);
    for (queued_job &job : running)
        job.get();
    const auto first = std::min_element(results.begin(), results.end(), [](const auto &one, const auto &other) {
        return one.failed_line < other.failed_line;
    });
    if (first->failure)
        std::rethrow_exception(first->failure);
    for (const partition_result &result : results)
        counts += result.counts;
}

// Wipes and frees what a long batch no longer needs on a thread of its
// own, beside the writing and the commit that follow: at a million changes
// that is tens of milliseconds. A short batch frees it at once.
class set_aside {
public:
    explicit set_aside(bool on_a_thread) : workers_(on_a_thread ? 1 : 0), on_a_thread_(on_a_thread) {}
    template <typename T> void free(std::unique_ptr<T> &what)
    {
        if (!on_a_thread_) {
            what.reset();
            return;
        }
        std::shared_ptr<T> held(std::move(what));
        jobs_.push_back(workers_.run([held = std::move(held)]() mutable { held.reset(); }));
    }

private:
    worker_threads workers_;
    const bool on_a_thread_;
    std::vector<queued_job> jobs_;  // each waited for before the thread goes
};

void report_batch(const options &o, bool changed, size_t changes, const tally &counts)
{
    if (o.json) {
        json_printer report;
        report.boolean("changed", changed);
        report.number("changes", changes);
        report.number("added", counts.added);
        report.number("replaced", counts.replaced);
        report.number("removed", counts.removed);
        report.number("unchanged", counts.unchanged);
        report.end();
        return;
    }
    printf("%s: %s, %llu added, %llu replaced, %llu removed, %llu unchanged\n",
           changed ? "changed" : "unchanged", count_of(changes, "change", "changes").c_str(),
           static_cast<unsigned long long>(counts.added), static_cast<unsigned long long>(counts.replaced),
           static_cast<unsigned long long>(counts.removed),
           static_cast<unsigned long long>(counts.unchanged));
}

}  // namespace

int command_batch(const options &o)
{
    expect_arguments(o, 1, 1);
    const std::string source = o.args[0];
    const std::string name = source == "-" ? "standard input" : source;
    auto changes = std::make_unique<change_list>();
    read_changes(source, o.empty_data, changes.get());
    const size_t change_count = changes->size();
    tally counts;
    const size_t partitions = partitions_for(change_count);
    set_aside aside(partitions > 1);
    changes->split(partitions);
    // Only a remove without a method finds entries by address alone.
    auto tables = std::make_unique<entry_tables>(changes->any_without_name(), change_count, partitions);
    const hash_filter named = changes->named_addresses();
    std::optional<table_loading> long_loading;  // a long batch's, on threads
    if (partitions > 1)
        long_loading.emplace(*tables, named);
    const std::string file_name = path_of(o);
    file_change edit;
    // The group's hash is worked out once an entry: the address's follows.
    hashes_ahead groups_ahead;
    std::optional<table_rewriting> long_rewriting;  // and its second reading
    if (long_loading) {
        edit.survey_runs = [&](const char *bytes, size_t size, uint64_t count) {
            long_loading->offer_run(bytes, size, count);
        };
        edit.each_runs = [&](const char *bytes, size_t size, uint64_t count, rewrite &out) {
            long_rewriting->offer_run(bytes, size, count, out);
        };
    } else {
        edit.survey_ahead = [&](const KwiAuth &e, uint64_t place) {
            const uint64_t group = group_hash(e);
            groups_ahead.keep(place, group);
            named.prefetch(address_hash(group, e.family));
        };
        edit.survey = [&](const in_place_entry &e, uint64_t place) {
            const uint64_t group = groups_ahead.of(place, [&] { return group_hash(e.auth); });
            if (named.may_contain(address_hash(group, e.auth.family)))
                tables->load(e, place, group);
        };
        edit.each = [&](const in_place_entry &e, uint64_t place, rewrite &out) {
            in_place_entry now;
            const entry_table::fate fate = tables->in_place_of(e, place, file_name, &now);
            if (fate != entry_table::removed)
                out.write(fate == entry_table::kept ? now : e);
        };
    }
    // Once applied, the changes are needed no more: the tables hold copies.
    edit.before = [&](rewrite &) {
        if (long_loading)
            long_loading->finish();
        apply_in_partitions(*changes, *tables, counts, name);
        aside.free(changes);
        if (long_loading)
            long_rewriting.emplace(*tables, file_name);
    };
    edit.after = [&](rewrite &out) {
        if (long_rewriting)
            long_rewriting->finish(out);
        else
            tables->require_all_met(file_name);
        tables->write_added(out);
        const bool changed = !tables->same_as_loaded();
        aside.free(tables);
        return changed;
    };
    const bool changed = change_file(o, edit);
    report_batch(o, changed, change_count, counts);
    return status_ok;
}

}  // namespace kwi_tool
