// SPDX-License-Identifier: MIT
// unlock: the lock's companion files removed, for a lock that a killed
// program left.
#include "commands.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <utility>

#include "command_support.h"
#include "companions.h"
#include "files.h"
#include "identity.h"
#include "output.h"
#include "status.h"

namespace kwi_tool {

// Removes the lock's two companion files, whoever made them and whatever their age. Each name is
// looked at, removed if present, and reported at once as text or gathered for one JSON object at
// the end. A failure on one does not stop the other, and absent files count as success.
int command_unlock(const options &o)
{
    expect_arguments(o, 0, 0);
    const kwi::lock::companion_names names = companions_of(path_of(o));
    bool failed = false;
    bool changed = false;
    std::string members;
    for (const auto &[label, name] : {std::pair<const char *, const char *>{"lock", names.link},
                                      {"claim", names.creat}}) {
        // Looked at before the removal, since kind and age cannot be read afterwards.
        const companion c = look_at(name);
        const char *outcome = "absent";
        if (!c.present) {
            if (!o.json)
                printf("no %s\n", name);
        } else if (os::remove_name(name)) {
            outcome = "removed";
            changed = true;
            if (!o.json)
                printf("removed %s (%s, %lld s old)\n", name, c.kind.c_str(),
                       static_cast<long long>(c.age));
        } else {
            // Saved first, because why_not_removable may overwrite errno before the message is
            // built.
            const int error = errno;
            const std::string obstacle = why_not_removable(name);
            fprintf(stderr, "kwi: %s: cannot remove it: %s%s%s\n", name, strerror(error),
                    obstacle.empty() ? "" : "; ", obstacle.c_str());
            outcome = "kept";
            failed = true;
        }
        // The leading comma is valid because "changed" always comes first in the object printed
        // below.
        members += std::string(",\"") + label + "\":{\"path\":" + json_path(name)
            + ",\"outcome\":\"" + outcome + "\"" + (c.present ? ",\"kind\":" + json_string(c.kind) : "")
            + "}";
    }
    if (o.json)
        printf("{\"changed\":%s%s}\n", changed ? "true" : "false", members.c_str());
    return failed ? status_file : status_ok;
}

}  // namespace kwi_tool
