// SPDX-License-Identifier: MIT
#ifndef KWI_SRC_ENTRY_H
#define KWI_SRC_ENTRY_H

#include "kwi.h"

namespace kwi::detail {

// Frees the four byte strings of `auth`, zeroing the data first. The record
// block itself and its fields are left alone.
void release_strings(KwiAuth *auth);

}  // namespace kwi::detail

#endif
