// SPDX-License-Identifier: MIT
// How a kwi command ends: its exit status, and the error that carries a
// status and a message up to main, past every guard that cleans up.
#ifndef KWI_TOOLS_KWI_STATUS_H
#define KWI_TOOLS_KWI_STATUS_H

#include <string>

namespace kwi_tool {

enum exit_status {
    status_ok = 0,
    status_no_match = 1,  // also: problems found, or a damaged file listed
    status_usage = 2,
    status_file = 3,      // file, I/O or memory error
    status_lock = 4,      // the lock stayed busy until the deadline
    status_unreported = 5,  // the change was made, but reporting it failed
};

struct command_error {
    int status;
    std::string message;
};

[[noreturn]] inline void fail(int status, std::string message)
{
    throw command_error{status, std::move(message)};
}

// The text of an error number.
std::string cause(int error);

// Set once a rewrite has replaced the file: a failure after this point
// must not be reported as "nothing was changed".
void mark_change_committed();
bool change_was_committed();
// Set once the command's report is written out whole. Both are safe to
// read in a signal handler.
void mark_outcome_reported();
bool outcome_was_reported();

}  // namespace kwi_tool

#endif
