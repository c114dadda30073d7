// SPDX-License-Identifier: MIT
// remove: the entries of a key, of one method or of every one.
#include "commands.h"

#include <stdio.h>

#include "arguments.h"
#include "command_support.h"
#include "output.h"
#include "status.h"

namespace kwi_tool {

int command_remove(const options &o)
{
    expect_arguments(o, 3, 4);
    const entry_key key = parse_key(o.args.data(), o.args.size() == 4);
    uint64_t removed = 0;
    file_change change;
    change.each = [&](const in_place_entry &e, uint64_t, rewrite &out) {
        if (key.matches(e.auth))
            ++removed;
        else
            out.write(e);
    };
    change.only_method = key.name;  // none: every method's entries are looked at
    change.after = [&](rewrite &) { return removed > 0; };
    change_file(o, change);
    if (o.json) {
        json_printer report;
        report.boolean("changed", removed > 0);
        report.number("removed", removed);
        report.end();
    } else {
        printf("removed %s\n", count_of(removed, "entry", "entries").c_str());
    }
    return removed > 0 ? status_ok : status_no_match;
}

}  // namespace kwi_tool
