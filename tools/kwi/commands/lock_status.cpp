// SPDX-License-Identifier: MIT
// lock-status: the lock's companion files, and whether the lock is held.
#include "commands.h"

#include <stdio.h>

#include <utility>

#include "command_support.h"
#include "companions.h"
#include "output.h"
#include "status.h"

namespace kwi_tool {

// Reports whether the path's lock is free, held or claimed, and changes nothing. Each companion
// name is looked at once, and the state follows only from which of the two exist. A held lock
// still ends with status_ok, so a script must read the state, not the exit status.
int command_lock_status(const options &o)
{
    expect_arguments(o, 0, 0);
    const kwi::lock::companion_names names = companions_of(path_of(o));
    const companion lock = look_at(names.link);
    const companion claim = look_at(names.creat);
    // The lock file present without a claim gives "held"; a claim without the lock file gives
    // "claimed".
    const char *state = claim.present ? (lock.present ? "held and claimed" : "claimed")
                                      : (lock.present ? "held" : "free");
    if (o.json) {
        printf("{\"state\":\"%s\",\"lock\":%s,\"claim\":%s}\n", state, companion_json(lock).c_str(),
               companion_json(claim).c_str());
        return status_ok;
    }
    printf("state: %s\n", state);
    for (const auto &[label, c] : {std::pair<const char *, const companion &>{"lock file", lock},
                                   {"claim", claim}}) {
        if (c.present)
            printf("%s: %s, %s, %lld s old\n", label, c.name.c_str(), c.kind.c_str(),
                   static_cast<long long>(c.age));
        else
            printf("%s: %s, absent\n", label, c.name.c_str());
    }
    return status_ok;
}

}  // namespace kwi_tool
