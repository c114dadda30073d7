// SPDX-License-Identifier: MIT
// command_support.h - what the commands share: the file they work on, the
// count of their arguments, reading a file that may not exist yet, and
// the rewrite of a file under its lock.
#ifndef KWI_TOOLS_KWI_COMMAND_SUPPORT_H
#define KWI_TOOLS_KWI_COMMAND_SUPPORT_H

#include <functional>
#include <optional>
#include <string>

#include "entry_file.h"
#include "options.h"

namespace kwi_tool {

// The authority file: --file, else what KWIAUTHORITY or HOME names.
// Throws status 3 when there is none.
std::string path_of(const options &o);

lock_policy policy_of(const options &o);

// Throws status 2 unless `low` to `high` arguments follow the command.
void expect_arguments(const options &o, size_t low, size_t high);

// The damage that ended `in`'s entries, described; a file that changed
// since it was read is described by what was seen of it.
std::string damage_of(const std::string &target, const entry_reader &in);

// Opens the file for reading. A file that does not exist yet holds no
// entries: kwi says so on standard error, and the command ends with
// status 1 once it has printed its empty result.
entry_reader open_to_read(const authority_file &file);
void say_missing(const entry_reader &in);

// Rewrites the file under its lock. `each` sees every entry in order with
// its index, and writes what it keeps; `before` may write first, `after`
// at the end, and `after` says whether anything changed: if not, the fresh
// file goes and the file, its inode included, is untouched. Returns what
// `after` said. With `survey` (or `survey_runs`), the very same file is
// read twice: `survey` sees every entry with its index first, before
// anything is written.
// `survey_ahead` and `each_ahead`, where given, see entries (with their
// index) a few before `survey` and `each` do (entry_reader::scout), to ask
// memory ahead.
struct file_change {
    std::function<void(const KwiAuth &, uint64_t)> survey_ahead;
    std::function<void(const KwiAuth &, uint64_t)> each_ahead;
    std::function<void(const in_place_entry &, uint64_t)> survey;
    // In place of survey: the first reading's entries in runs, as they lie
    // in the reader's window, with how many each holds.
    std::function<void(const char *bytes, size_t size, uint64_t count)> survey_runs;
    std::function<void(rewrite &)> before;
    std::function<void(const in_place_entry &, uint64_t, rewrite &)> each;
    // In place of each: the second reading's entries in runs, as they lie
    // in the reader's window, with how many each holds.
    std::function<void(const char *bytes, size_t size, uint64_t count, rewrite &)> each_runs;
    // When set, `each` is shown only the entries of this method: the others
    // are copied as they were, in runs.
    std::optional<std::string> only_method;
    std::function<bool(rewrite &)> after;
};
bool change_file(const options &o, const file_change &change);

}  // namespace kwi_tool

#endif
