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
// check finds such entries in a whole file (key_survey.h).
#ifndef KWI_TOOLS_KWI_SHADOW_H
#define KWI_TOOLS_KWI_SHADOW_H

#include "kwi.h"

namespace kwi_tool {

// Whether `earlier`, standing before `later`, answers every lookup that
// `later` could.
bool shadows(const KwiAuth &earlier, const KwiAuth &later);

}  // namespace kwi_tool

#endif
