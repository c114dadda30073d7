// SPDX-License-Identifier: MIT
// batch_loading.h - a long batch's first reading, with the work it does on
// each entry spread over threads.
#ifndef KWI_TOOLS_KWI_BATCH_LOADING_H
#define KWI_TOOLS_KWI_BATCH_LOADING_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <vector>

#include "batch_stages.h"
#include "batch_table.h"
#include "entry_reader.h"
#include "hash_filter.h"
#include "secret.h"
#include "worker_threads.h"

namespace kwi_tool {

// Loads the file's entries that the changes may touch into entry_tables,
// in the file's order, as the first reading hands them over in runs. The
// reading only copies each run into one of a few blocks that are used
// again and again; threads tell the entries apart and work out which of
// them the filter of the named addresses lets by and their partitions, a
// block each; and each partition's entries are copied into its table on a
// thread of its own (new memory, whose first touching is most of what
// loading costs).
class table_loading {
public:
    // `named`: the filter of the addresses the changes name (address_hash).
    // Both outlive this.
    table_loading(entry_tables &tables, const hash_filter &named);
    table_loading(const table_loading &) = delete;
    table_loading &operator=(const table_loading &) = delete;
    // The file's next `count` entries, whole, in `size` bytes; they need
    // not outlive the call.
    void offer_run(const char *bytes, size_t size, uint64_t count);
    // Once the reading has ended: every entry the filter lets by is in its
    // table. Throws what loading threw.
    void finish();

private:
    static constexpr uint8_t passed_over = UINT8_MAX;  // the filter's refusal
    struct staged_entry {
        uint64_t file_place;
        uint64_t address;  // its address_hash, once sorted
        uint32_t offset, size;
        uint8_t partition;  // once sorted: passed_over for one not loaded
    };
    struct stage {
        run_block runs;
        std::vector<staged_entry> entries;  // once sorted
        bool busy = false;  // handed over, and not yet loaded
        // Last, so that they are waited for before the bytes go.
        queued_job sorted;
        std::vector<queued_job> loaded;  // one a partition
    };
    void stage_run(const char *bytes, size_t size, uint64_t count);
    void sort(stage &s) const;
    void load(const stage &s, size_t partition) const;
    void hand_over();
    void start_loading();
    void wait_loaded(stage &s);

    entry_tables &tables_;
    const hash_filter &named_;
    worker_threads sorters_;
    std::vector<std::unique_ptr<worker_threads>> loaders_;  // one thread a partition
    std::vector<stage> stages_;
    std::deque<stage *> being_sorted_;  // in the file's order
    size_t current_ = 0;
    uint64_t next_place_ = 0;  // the file's place of the next entry offered
};

}  // namespace kwi_tool

#endif
