// SPDX-License-Identifier: MIT
// import: entries in any of export's forms; each replaces the file's entry
// of its key in place, the others are added at the end.
#include "commands.h"

#include <stdio.h>

#include "command_support.h"
#include "file_path.h"
#include "import_source.h"
#include "output.h"
#include "status.h"

namespace kwi_tool {

namespace {

// Each key the source holds lands in exactly one count, through its last entry there; earlier
// entries of a repeated key are in none, so the sum can be less than the source's entries.
struct import_counts {
    uint64_t replaced, added, unchanged;
};

void report_import(const options &o, bool changed, const char *format, const import_counts &n)
{
    const uint64_t imported = n.replaced + n.added + n.unchanged;
    if (o.json) {
        json_printer report;
        report.boolean("changed", changed);
        report.string("format", format);
        report.number("imported", imported);
        report.number("replaced", n.replaced);
        report.number("added", n.added);
        report.number("unchanged", n.unchanged);
        report.end();
        return;
    }
    printf("imported %s: %llu replaced, %llu added, %llu unchanged\n",
           count_of(imported, "entry", "entries").c_str(), static_cast<unsigned long long>(n.replaced),
           static_cast<unsigned long long>(n.added), static_cast<unsigned long long>(n.unchanged));
}

}  // namespace

int command_import(const options &o)
{
    expect_arguments(o, 1, 1);
    const authority_file file = authority_file::resolve(path_of(o));
    // Reads and indexes the whole source before change_file starts, so malformed input fails with
    // no rewrite begun.
    import_source source(o.args[0], directory_of(file.target), o.force, o.format, o.empty_data);
    uint64_t replaced = 0;
    uint64_t unchanged = 0;
    uint64_t added = 0;
    file_change change;
    change.before = [&](rewrite &out) { source.write_runs_to(out); };
    change.each_ahead = [&](const KwiAuth &e, uint64_t index) { source.prefetch(e, index); };
    change.each = [&](const in_place_entry &e, uint64_t index, rewrite &out) {
        // A match writes the source's entry itself, once: a second entry of that key in the file
        // gets none and is copied as it was.
        switch (source.write_replacement(e, index, out)) {
        case import_source::replaced:
            ++replaced;
            break;
        case import_source::identical:
            ++unchanged;
            break;
        case import_source::none:
            out.write(e);
        }
    };
    change.after = [&](rewrite &out) {
        // Must follow the last `each`: what is added is whatever no entry of the file has claimed.
        added = source.write_the_rest(out);
        // Identical entries don't count as a change: with 2 unchanged, 0 replaced and 0 added, the
        // file stays untouched.
        return replaced + added > 0;
    };
    // The counts are read once the change is made.
    const bool changed = change_file(o, change);
    // Filled by position, all of one type: a swapped order would still compile.
    report_import(o, changed, source.format_name(), {replaced, added, unchanged});
    return status_ok;
}

}  // namespace kwi_tool
