// SPDX-License-Identifier: MIT
#include "status.h"

#include <string.h>

namespace kwi_tool {

namespace {

bool committed = false;

}  // namespace

std::string cause(int error) { return strerror(error); }

void mark_change_committed() { committed = true; }

bool change_was_committed() { return committed; }

}  // namespace kwi_tool
