// SPDX-License-Identifier: MIT
// companions.h - the lock's two companion files beside the authority file,
// as lock-status, unlock and check see them.
#ifndef KWI_TOOLS_KWI_COMPANIONS_H
#define KWI_TOOLS_KWI_COMPANIONS_H

#include <stdint.h>

#include <string>

#include "lock_protocol.h"

namespace kwi_tool {

// One companion file, judged by its name, so that a dangling symbolic
// link shows too.
struct companion {
    std::string name;
    bool present = false;
    std::string kind;  // "file", "symbolic link", "dangling symbolic link"
    int64_t age = 0;   // seconds since its status last changed
};

companion look_at(const char *name);

// The companions' names for `path`; throws status 3 when the path is too
// long for a lock.
kwi::lock::companion_names companions_of(const std::string &path);

// {"path":...,"present":...} with its kind and age when present.
std::string companion_json(const companion &c);

}  // namespace kwi_tool

#endif
