// SPDX-License-Identifier: MIT
#include "status.h"

#include <signal.h>
#include <string.h>

namespace kwi_tool {

namespace {

// Read by the interrupt handler too.
volatile sig_atomic_t committed = 0;
volatile sig_atomic_t reported = 0;

}  // namespace

std::string cause(int error) { return strerror(error); }

void mark_change_committed() { committed = 1; }

bool change_was_committed() { return committed != 0; }

void mark_outcome_reported() { reported = 1; }

bool outcome_was_reported() { return reported != 0; }

}  // namespace kwi_tool
