// SPDX-License-Identifier: MIT
#include "shadow.h"

#include <string_view>

#include "kwi.hpp"

namespace kwi_tool {

using kwi::detail::view;

// Positions are not checked here, so the caller must pass the entry that stands first as
// `earlier`. Entries with equal keys give true too.
bool shadows(const KwiAuth &earlier, const KwiAuth &later)
{
    // The cheap tests first: add asks this of every entry of the file.
    if (earlier.name_length != later.name_length)
        return false;
    // A wild `earlier` covers by family alone, even when its own address differs from the later
    // one's.
    const bool covers_address = earlier.family == KWI_FAMILY_WILD
        || (later.family != KWI_FAMILY_WILD && earlier.family == later.family
            && view(earlier.address, earlier.address_length)
                == view(later.address, later.address_length));
    if (!covers_address)
        return false;
    // One-way: an empty selector covers "0", but "0" does not cover an empty one.
    const bool covers_selector = earlier.selector_length == 0
        || (later.selector_length != 0
            && view(earlier.selector, earlier.selector_length)
                == view(later.selector, later.selector_length));
    return covers_selector
        && view(earlier.name, earlier.name_length) == view(later.name, later.name_length);
}

}  // namespace kwi_tool
