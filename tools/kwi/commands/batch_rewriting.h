// SPDX-License-Identifier: MIT
// batch_rewriting.h - a long batch's second reading, with the work it does
// on each entry spread over threads.
#ifndef KWI_TOOLS_KWI_BATCH_REWRITING_H
#define KWI_TOOLS_KWI_BATCH_REWRITING_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "batch_stages.h"
#include "batch_table.h"
#include "rewrite.h"
#include "secret.h"
#include "worker_threads.h"

namespace kwi_tool {

// Writes the file's entries again, each as the changes left it, as the
// second reading hands them over in runs. The reading only copies each run
// into one of a few blocks that are used again and again; a thread a block
// meets its entries again in the tables (each checked against the copy the
// first reading made) and puts what goes out in the block's output; and
// the outputs are written in the file's order by the rewrite's writer, as
// the reading goes on.
class table_rewriting {
public:
    // `tables`, with every change applied and loaded by table_loading,
    // outlives this and is not changed until finish(). `name` is the
    // file's, for messages.
    table_rewriting(entry_tables &tables, std::string name);
    table_rewriting(const table_rewriting &) = delete;
    table_rewriting &operator=(const table_rewriting &) = delete;
    // The file's next `count` entries, whole, in `size` bytes; they need
    // not outlive the call. What goes out is written to `out` in turn.
    // Throws status 3, where an entry is not the one the first reading
    // copied, and what writing throws.
    void offer_run(const char *bytes, size_t size, uint64_t count, rewrite &out);
    // Once the reading has ended: everything is written to `out`. Throws
    // as offer_run does, and status 3 where an entry the first reading
    // copied was not met again.
    void finish(rewrite &out);

private:
    struct stage {
        run_block runs;
        filled_block output;  // the bytes that go out, once rewritten
        bool busy = false;    // handed over, and not yet written
        // Last, so that they are waited for before the bytes go.
        queued_job rewritten;
        queued_job written;  // which waits for rewritten
    };
    void stage_run(const char *bytes, size_t size, uint64_t count, rewrite &out);
    void rewrite_stage(stage &s) const;
    void hand_over(rewrite &out);
    void wait_written(stage &s);

    entry_tables &tables_;
    const std::string name_;
    worker_threads rewriters_;
    std::vector<stage> stages_;
    size_t current_ = 0;
    uint64_t next_place_ = 0;  // the file's place of the next entry offered
};

}  // namespace kwi_tool

#endif
