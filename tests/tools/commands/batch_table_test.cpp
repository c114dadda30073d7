// SPDX-License-Identifier: MIT
// batch's tables of the entries its changes touch: the second reading of
// the file meets every entry the first one copied, as it was, each from
// its partition's table, or the file is refused as changed between them;
// loaded on threads, the tables hold the same, and rewritten on threads,
// the file is written as on one.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "alloc_watch.h"
#include "batch_loading.h"
#include "batch_rewriting.h"
#include "batch_table.h"
#include "fixtures.h"
#include "memory_stream.h"
#include "status.h"

namespace {

using kwi_test::bytes;
using kwi_test::entry_spec;
using kwi_tool::entry_table;
using kwi_tool::entry_tables;
using kwi_tool::in_place_entry;

// An entry as a reader hands it out, over its encoding in `encoded`.
in_place_entry read_from(const bytes &encoded)
{
    in_place_entry seen{};
    EXPECT_TRUE(kwi_tool::view_encoded(reinterpret_cast<const char *>(encoded.data()), encoded.size(), &seen));
    return seen;
}

std::vector<bytes> encodings(const std::vector<entry_spec> &entries)
{
    std::vector<bytes> encoded;
    for (const entry_spec &e : entries)
        encoded.push_back(kwi_test::encode(e));
    return encoded;
}

// Hands `offer` the entries in runs as a reader's window holds them, of
// one entry to some thousands, and longer than a block too.
template <typename Offer> void in_runs(const std::vector<bytes> &entries, Offer offer)
{
    const size_t run_lengths[] = {1, 2, 50, 2300, 10000};
    for (size_t place = 0, run = 0; place < entries.size(); ++run) {
        const size_t count = std::min(run_lengths[run % 5], entries.size() - place);
        bytes joined;
        for (size_t i = place; i < place + count; ++i)
            joined.insert(joined.end(), entries[i].begin(), entries[i].end());
        offer(reinterpret_cast<const char *>(joined.data()), joined.size(), count);
        place += count;
    }
}

// The second reading of `again`, the first having copied `first`: each
// entry's fate, or the status it was refused with.
struct second_reading {
    int refused = 0;
    std::vector<bytes> kept;
};

second_reading read_again(const std::vector<bytes> &first, const std::vector<bytes> &again, size_t partitions,
                          bool loaded_on_threads = false)
{
    entry_tables tables(false, first.size(), partitions);
    if (loaded_on_threads) {
        // The filter names every other address: the rest are passed over.
        kwi_tool::hash_filter named(first.size());
        for (size_t place = 0; place < first.size(); place += 2)
            named.add(kwi_tool::address_hash(read_from(first[place]).auth));
        kwi_tool::table_loading loading(tables, named);
        in_runs(first, [&](const char *run, size_t size, uint64_t count) { loading.offer_run(run, size, count); });
        loading.finish();
    } else {
        for (size_t place = 0; place < first.size(); ++place) {
            const in_place_entry e = read_from(first[place]);
            tables.load(e, place, kwi_tool::group_hash(e.auth));
        }
    }
    for (size_t p = 0; p < tables.partitions(); ++p)
        tables.table(p).index_loaded(0);
    second_reading seen;
    const auto keep = [&](entry_table::fate fate, const in_place_entry &now) {
        if (fate == entry_table::kept)
            seen.kept.emplace_back(now.encoded, now.encoded + now.encoded_size);
    };
    try {
        if (loaded_on_threads) {
            // Read again in parts, as the threads that write the file read it.
            constexpr size_t part_size = 1000;
            for (size_t first_place = 0; first_place < again.size(); first_place += part_size) {
                const size_t end = std::min(first_place + part_size, again.size());
                entry_tables::part_read_again part(tables, first_place, end);
                for (size_t place = first_place; place < end; ++place) {
                    in_place_entry now{};
                    keep(part.fate_of(read_from(again[place]), place, "the file", &now), now);
                }
                part.require_all_met("the file");
            }
            tables.require_none_from(again.size(), "the file");
        } else {
            for (size_t place = 0; place < again.size(); ++place) {
                in_place_entry now{};
                keep(tables.in_place_of(read_from(again[place]), place, "the file", &now), now);
            }
            tables.require_all_met("the file");
        }
    } catch (const kwi_tool::command_error &e) {
        seen.refused = e.status;
        EXPECT_NE(e.message.find("changed while batch read it"), std::string::npos) << e.message;
    }
    return seen;
}

TEST(BatchTables, RefusesAFileThatChangedBetweenItsTwoReadings)
{
    std::vector<entry_spec> entries;
    for (int i = 0; i < 40; ++i)
        entries.push_back({258, "lab-" + std::to_string(i), "0", "AUTH-ALPHA", std::string(1, char(i))});
    const std::vector<bytes> first = encodings(entries);
    std::vector<entry_spec> other_data = entries, other_family = entries;
    other_data[17].data = "\x7f";
    other_family[17].family = 259;
    std::vector<bytes> cut = first;
    cut.pop_back();
    for (const size_t partitions : {size_t{1}, size_t{3}, size_t{8}}) {
        SCOPED_TRACE(partitions);
        const second_reading same = read_again(first, first, partitions);
        EXPECT_EQ(same.refused, 0);
        EXPECT_EQ(same.kept, first);  // each from its own partition's table, in the file's order
        EXPECT_EQ(read_again(first, encodings(other_data), partitions).refused, kwi_tool::status_file);
        EXPECT_EQ(read_again(first, encodings(other_family), partitions).refused, kwi_tool::status_file);
        EXPECT_EQ(read_again(first, cut, partitions).refused, kwi_tool::status_file);
    }
}

// Loaded on threads, through blocks that are used again (14 MB of entries
// in runs, through 8 MiB of them), the tables hold the entries the filter lets by,
// in the file's order, and few others.
TEST(BatchTables, LoadedOnThreadsHoldWhatTheFilterLetsByInTheFilesOrder)
{
    std::vector<entry_spec> entries;
    for (int i = 0; i < 100000; ++i)
        entries.push_back({258, "lab-" + std::to_string(i), "0", "AUTH-ALPHA", std::string(120, char(i))});
    const std::vector<bytes> first = encodings(entries);
    const second_reading seen = read_again(first, first, 8, true);
    EXPECT_EQ(seen.refused, 0);
    // Every other one, and a few more that pass the filter too, each as
    // it was and in the file's order.
    std::map<bytes, size_t> place_of;
    for (size_t place = 0; place < first.size(); ++place)
        place_of[first[place]] = place;
    std::vector<size_t> places;
    for (const bytes &kept : seen.kept)
        places.push_back(place_of.at(kept));
    EXPECT_TRUE(std::is_sorted(places.begin(), places.end()));
    size_t even = 0;
    for (const size_t place : places)
        even += place % 2 == 0;
    EXPECT_EQ(even, first.size() / 2);
    EXPECT_LT(places.size(), first.size() / 2 + first.size() / 20);
}

const std::string grown_data(300, 'g'), shrunk_data(1, 's');

// Every other entry loaded, and of those a quarter each removed, grown,
// shrunk and moved to another family; in the file's second half, all
// removed, so that a block's last output is shorter than its first.
void load_and_change(const std::vector<bytes> &first, entry_tables &tables)
{
    for (size_t place = 0; place < first.size(); place += 2) {
        const in_place_entry e = read_from(first[place]);
        tables.load(e, place, kwi_tool::group_hash(e.auth));
    }
    for (size_t p = 0; p < tables.partitions(); ++p) {
        entry_table &table = tables.table(p);
        table.index_loaded(0);
        for (size_t place = 0; place < table.loaded(); ++place) {
            const uint64_t file_place = table.file_place_of(place);
            KwiAuth e = table.at(place);
            const std::string &data = file_place % 8 == 2 ? grown_data : shrunk_data;
            e.data_length = static_cast<uint16_t>(data.size());
            e.data = const_cast<char *>(data.data());
            switch (file_place >= first.size() / 2 ? 0 : file_place % 8) {
            case 0:
                table.remove(place);
                break;
            case 2:
            case 4:
                table.replace(place, e);
                break;
            default:
                e.family = 259;
                table.set_family(place, 259, kwi_tool::key_hash(e));
            }
        }
    }
}

// The second reading of `again` on threads, in runs, into `path`, a new
// file: the status it was refused with, or 0.
int rewrite_on_threads(const std::vector<bytes> &again, entry_tables &tables, const std::string &path)
{
    try {
        kwi_tool::rewrite out(kwi_tool::authority_file::resolve(path), nullptr);
        kwi_tool::table_rewriting rewriting(tables, "the file");
        in_runs(again,
                [&](const char *run, size_t size, uint64_t count) { rewriting.offer_run(run, size, count, out); });
        rewriting.finish(out);
        out.commit();
    } catch (const kwi_tool::command_error &e) {
        EXPECT_NE(e.message.find("changed while batch read it"), std::string::npos) << e.message;
        return e.status;
    }
    return 0;
}

// On threads, through blocks that are used again (14 MB of entries through
// 8 MiB of them) as entries grow and shrink, the second reading writes
// what one thread writes, and refuses what one thread refuses; every
// block that held a grown entry's data is wiped when it goes.
TEST(BatchTables, RewrittenOnThreadsAsOnOne)
{
    std::vector<entry_spec> entries;
    for (int i = 0; i < 100000; ++i)
        entries.push_back({258, "lab-" + std::to_string(i), "0", "AUTH-ALPHA", std::string(120, char(i))});
    const std::vector<bytes> first = encodings(entries);
    // Wiped as it grows: no block that it leaves may seem to have held a
    // grown entry before the second reading took it.
    std::vector<unsigned char, kwi_tool::secure_allocator<unsigned char>> on_one;
    {
        entry_tables tables(false, first.size(), 8);
        load_and_change(first, tables);
        for (size_t place = 0; place < first.size(); ++place) {
            in_place_entry now{};
            const in_place_entry e = read_from(first[place]);
            const entry_table::fate fate = tables.in_place_of(e, place, "the file", &now);
            const in_place_entry &out = fate == entry_table::kept ? now : e;
            if (fate != entry_table::removed)
                on_one.insert(on_one.end(), out.encoded, out.encoded + out.encoded_size);
        }
    }
    // Changed between the readings: an entry's data, its address (and so
    // most likely its group), and the file's end.
    std::vector<entry_spec> other_data = entries, other_address = entries;
    other_data[20002].data = "\x7f";
    other_address[20002].address = "moved-away";
    std::vector<bytes> cut = first;
    cut.pop_back();
    cut.pop_back();
    const std::pair<std::vector<bytes>, int> readings[] = {{first, 0},
                                                           {encodings(other_data), kwi_tool::status_file},
                                                           {encodings(other_address), kwi_tool::status_file},
                                                           {cut, kwi_tool::status_file}};
    const std::vector<unsigned char> grown(200, 'g');  // longer than any data of the file's
    for (const auto &reading : readings) {
        const std::vector<bytes> &again = reading.first;
        const int refused = reading.second;
        const kwi_test::temp_dir dir;
        kwi_test::alloc_watch watch;
        const int status = watch.call([&] {
            entry_tables tables(false, first.size(), 8);
            load_and_change(first, tables);
            return rewrite_on_threads(again, tables, dir.file("rewritten"));
        });
        EXPECT_EQ(status, refused);
        for (const kwi_test::freed_block &block : watch.frees())
            ASSERT_FALSE(block.holds_new(grown)) << block.size << " bytes";
        if (refused != 0) {
            EXPECT_EQ(kwi_test::leftover_named(dir.path(), "rewritten"), std::vector<std::string>{});
            continue;
        }
        const bytes written = kwi_test::read_file(dir.file("rewritten"));
        EXPECT_TRUE(std::equal(written.begin(), written.end(), on_one.begin(), on_one.end()))
            << written.size() << " bytes against " << on_one.size();
    }
}

}  // namespace
