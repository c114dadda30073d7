// SPDX-License-Identifier: MIT
// list: every entry, data hidden unless revealed; a damaged tail lists
// what is whole.
#include "commands.h"

#include <stdio.h>

#include "command_support.h"
#include "output.h"
#include "status.h"

namespace kwi_tool {

int command_list(const options &o)
{
    expect_arguments(o, 0, 0);
    const authority_file file = authority_file::resolve(path_of(o));
    entry_reader in = open_to_read(file);
    if (o.json)
        putchar('[');
    uint64_t index = 0;
    // Each entry as it lies in the reader's window: nothing is allocated.
    while (const in_place_entry *e = in.next_in_place()) {
        if (o.json) {
            if (index != 0)
                fputs(",\n ", stdout);
            print_entry_json(e->auth, index, o.reveal);
        } else {
            print_entry(e->auth, index, o.reveal);
        }
        ++index;
    }
    if (o.json)
        puts("]");
    if (!in.existed()) {
        say_missing(in);
        return status_no_match;
    }
    // A damaged tail lists what is whole and ends as check would: status 1.
    in.require_whole(true);
    if (in.end().kind == read_end::damaged_tail) {
        fprintf(stderr, "kwi: %s: %s\n", file.target.c_str(), damage_of(file.target, in).c_str());
        return status_no_match;
    }
    return status_ok;
}

}  // namespace kwi_tool
