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

}  // namespace kwi_tool

#endif
