// SPDX-License-Identifier: MIT
// shadow.h - entries that no lookup can return, because an earlier entry
// answers every lookup that they could.
//
// A lookup returns the earliest entry that matches among those of the best
// method. An earlier entry of the same method therefore hides a later one
// when it matches everything the later one matches: a wild family, or the
// same family and address (a wild later entry is hidden only by a wild
// one); and an empty selector, or the same one. Only one earlier entry is
// looked for: a later entry that several together hide is not reported.
#ifndef KWI_TOOLS_KWI_SHADOW_H
#define KWI_TOOLS_KWI_SHADOW_H

#include <stdint.h>

#include <optional>
#include <string>
#include <unordered_map>

#include "kwi.h"

namespace kwi_tool {

// Whether `earlier`, standing before `later`, answers every lookup that
// `later` could.
bool shadows(const KwiAuth &earlier, const KwiAuth &later);

// The entries of a file in order: for each, the earliest one before it that
// shadows it. Keeps the keys of the entries that may shadow others.
class shadow_finder {
public:
    // The index of the earliest entry seen that shadows `entry`, then
    // remembers `entry` as the one at `index`.
    std::optional<uint64_t> next(const KwiAuth &entry, uint64_t index);

private:
    struct group {
        std::optional<uint64_t> any_selector;  // the earliest with an empty selector
        std::unordered_map<std::string, uint64_t> by_selector;  // the earliest of each
    };
    std::unordered_map<std::string, group> groups_;  // by method, family and address
};

}  // namespace kwi_tool

#endif
