// SPDX-License-Identifier: MIT
// process.h - the programs kwi starts and the time it keeps: the filter's
// shell, a periodic task on a thread of its own, sleeps, the environment.
#ifndef KWI_TOOLS_KWI_PLATFORM_PROCESS_H
#define KWI_TOOLS_KWI_PLATFORM_PROCESS_H

#include <stdint.h>

#include <string>

namespace kwi_tool::os {

// Sets the environment variable `name` for this process and its children.
void set_environment(const char *name, const std::string &value);

// Whether the environment variable `name` is set. Where the system hands
// the environment over converted (Windows, to the ANSI code page), fails
// with status 2 when it is set but does not convert exactly: the library
// would read another value in its place.
bool environment_set_exactly(const char *name);

// Sleeps `seconds` (to the microsecond where the system can), the whole
// time even when a signal arrives.
void sleep_seconds(double seconds);

// `task(context)` run every `milliseconds` on a thread of its own, until
// stop_periodic; no interrupt is ever handled on that thread. Null (errno)
// when the thread cannot start.
struct periodic;
periodic *start_periodic(void (*task)(void *), void *context, unsigned milliseconds);
// Stops the task and waits for its thread to end. Null does nothing.
void stop_periodic(periodic *running);

// A command given to the system's shell (/bin/sh, or COMSPEC on Windows),
// with standard input from `input` and standard output into a pipe whose
// read end is `*output`. It runs in a process group of its own (a job
// object on Windows) that ends with kwi: on an interrupt, before kwi's own
// clean-up, and when kwi ends for any other reason. Where kwi has the
// terminal in the foreground, the command has it while it runs.
struct child_process {
    intptr_t handle = -1;
};
bool start_shell(const std::string &command, int input, int *output, child_process *child);
// Waits for the child to end: its exit status, 128 + N for signal N. What
// it left running in its group is ended then.
int wait_for(child_process *child);
// Ends the child and its group now, and waits for it.
int end_child(child_process *child);

}  // namespace kwi_tool::os

#endif
