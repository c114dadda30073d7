// SPDX-License-Identifier: MIT
#include "shadow.h"

#include <algorithm>
#include <string_view>

#include "kwi.hpp"

namespace kwi_tool {

using kwi::detail::view;

namespace {

// Finds entries hidden by earlier ones, in two ways that must follow the same rule: shadows
// compares one pair directly, while shadow_finder::next takes a file's entries in turn and looks
// them up in hash maps. The keys of those maps are byte strings built from name, family and
// address, so a change to the rule has to be made in both places.
void put_counted(std::string &out, std::string_view s)
{
    // The length, high byte first, keeps fields apart: "ab" then "c" and "a" then "bc" give
    // different keys. A size of 258 is stored as 1, 2; sizes must fit 16 bits.
    out.push_back(static_cast<char>(s.size() >> 8));
    out.push_back(static_cast<char>(s.size() & 0xff));
    out.append(s);
}

// A wild entry matches every address, so its group leaves the address out.
std::string group_key(std::string_view name, uint16_t family, std::string_view address)
{
    std::string key;
    put_counted(key, name);
    key.push_back(static_cast<char>(family >> 8));
    key.push_back(static_cast<char>(family & 0xff));
    if (family != KWI_FAMILY_WILD)
        put_counted(key, address);
    return key;
}

}  // namespace

bool shadows(const KwiAuth &earlier, const KwiAuth &later)
{
    // The cheap tests first: add asks this of every entry of the file.
    if (earlier.name_length != later.name_length)
        return false;
    const bool covers_address = earlier.family == KWI_FAMILY_WILD
        || (later.family != KWI_FAMILY_WILD && earlier.family == later.family
            && view(earlier.address, earlier.address_length)
                == view(later.address, later.address_length));
    if (!covers_address)
        return false;
    // An earlier empty selector covers any later one, but an earlier "x" does not cover a later
    // empty one.
    const bool covers_selector = earlier.selector_length == 0
        || (later.selector_length != 0
            && view(earlier.selector, earlier.selector_length)
                == view(later.selector, later.selector_length));
    return covers_selector
        && view(earlier.name, earlier.name_length) == view(later.name, later.name_length);
}

// Entries must come in file order with rising indexes, because the first index stored for a key is
// taken as the earliest.
std::optional<uint64_t> shadow_finder::next(const KwiAuth &entry, uint64_t index)
{
    const std::string_view name = view(entry.name, entry.name_length);
    const std::string_view selector = view(entry.selector, entry.selector_length);
    std::optional<uint64_t> earliest;
    const auto consider = [&](const std::string &key) {
        const auto at = groups_.find(key);
        if (at == groups_.end())
            return;
        std::optional<uint64_t> found = at->second.any_selector;
        if (!selector.empty()) {
            const auto same = at->second.by_selector.find(std::string(selector));
            // With "x" at 0 and an empty selector at 3 in one group, an "x" at 5 gets min(3, 0),
            // so 0.
            if (same != at->second.by_selector.end())
                found = found ? std::min(*found, same->second) : same->second;
        }
        if (found && (!earliest || *found < *earliest))
            earliest = found;
    };
    const std::string own_key = group_key(name, entry.family, view(entry.address, entry.address_length));
    consider(group_key(name, KWI_FAMILY_WILD, {}));
    // For a wild entry own_key is the wild key just looked up.
    if (entry.family != KWI_FAMILY_WILD)
        consider(own_key);
    // Remembered only after the lookups, or the entry would find itself.
    group &own = groups_[own_key];
    if (selector.empty()) {
        if (!own.any_selector)
            own.any_selector = index;
    } else {
        // emplace leaves an existing selector alone, so a repeat does not replace the earliest
        // index.
        own.by_selector.emplace(std::string(selector), index);
    }
    return earliest;
}

}  // namespace kwi_tool
