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

int command_import(const options &o)
{
    expect_arguments(o, 1, 1);
    const authority_file file = authority_file::resolve(path_of(o));
    import_source source(o.args[0], directory_of(file.target), o.force, o.format, o.empty_data);
    uint64_t replaced = 0;
    uint64_t unchanged = 0;
    uint64_t added = 0;
    file_change change;
    change.each = [&](const in_place_entry &e, uint64_t, rewrite &out) {
        switch (source.write_replacement(e, out)) {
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
        added = source.write_the_rest(out);
        return replaced + added > 0;
    };
    const bool changed = change_file(o, change);
    if (o.json) {
        json_printer report;
        report.boolean("changed", changed);
        report.string("format", source.format_name());
        report.number("imported", replaced + added + unchanged);
        report.number("replaced", replaced);
        report.number("added", added);
        report.number("unchanged", unchanged);
        report.end();
        return status_ok;
    }
    printf("imported %s: %llu replaced, %llu added, %llu unchanged\n",
           count_of(replaced + added + unchanged, "entry", "entries").c_str(),
           static_cast<unsigned long long>(replaced), static_cast<unsigned long long>(added),
           static_cast<unsigned long long>(unchanged));
    return status_ok;
}

}  // namespace kwi_tool
