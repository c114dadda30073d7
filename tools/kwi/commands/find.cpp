// SPDX-License-Identifier: MIT
// find: the entry that the library's lookup gives for an address.
#include "commands.h"

#include <stdio.h>

#include <string_view>
#include <vector>

#include "arguments.h"
#include "command_support.h"
#include "output.h"
#include "process.h"
#include "status.h"

namespace kwi_tool {

namespace {

// Where the lookup found nothing, or not the first method asked for, it
// read on to the end, or to damage that hid the rest: the damage is said.
void say_what_the_lookup_missed(const authority_file &file, entry_reader *in, const kwi::auth &found,
                                const std::vector<std::string_view> &methods)
{
    if (!in->existed()) {
        say_missing(*in);
        return;
    }
    if (found && (methods.empty() || found.name() == methods.front()))
        return;
    while (in->next()) {
    }
    if (in->end().kind != read_end::clean)
        fprintf(stderr, "kwi: %s: %s: the lookup saw none of what lies past it\n",
                file.target.c_str(), damage_of(file.target, *in).c_str());
}

}  // namespace

int command_find(const options &o)
{
    if (o.args.size() < 3)
        fail(status_usage, "wrong number of arguments (see kwi find --help)");
    const entry_key key = parse_key(o.args.data(), false);
    std::vector<std::string> names;
    for (auto arg = o.args.begin() + 3; arg != o.args.end(); ++arg)
        names.push_back(parse_method(*arg));
    const std::string path = path_of(o);
    // Opened here, not only by the lookup: a FIFO would block it, and a
    // missing or unreadable file would only read as no match.
    const authority_file file = authority_file::resolve(path);
    entry_reader in = open_to_read(file);
    std::vector<std::string_view> methods(names.begin(), names.end());
    os::set_environment("KWIAUTHORITY", path);
    const kwi::auth found = in.existed()
        ? kwi::get_best_auth_by_addr(key.family, key.address, key.selector, methods)
        : kwi::auth();
    say_what_the_lookup_missed(file, &in, found, methods);
    if (!found) {
        if (o.json)
            puts("null");
        return status_no_match;
    }
    if (o.json) {
        print_entry_json(found, std::nullopt, o.reveal);
        putchar('\n');
    } else {
        print_entry(found, std::nullopt, o.reveal);
    }
    return status_ok;
}

}  // namespace kwi_tool
