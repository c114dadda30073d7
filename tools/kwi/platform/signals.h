// SPDX-License-Identifier: MIT
// signals.h - the interrupts that end kwi, and the clean-up they run
// first; the terminal and the filter's process group are put back too.
#ifndef KWI_TOOLS_KWI_PLATFORM_SIGNALS_H
#define KWI_TOOLS_KWI_PLATFORM_SIGNALS_H

#include <functional>

namespace kwi_tool::os {

// Keeps what a crash or a debugger could take of this process's memory
// from others and from dump files, as far as the system lets a process,
// and installs `clean_up` for the interrupts that end kwi (SIGINT, SIGTERM
// and SIGHUP; Ctrl-C, Ctrl-Break and the console's closing): the interrupt
// then ends the process as it would have, after `clean_up` and after the
// terminal's echo came back. `clean_up` uses only calls that are safe then.
void protect_process(void (*clean_up)());

// Holds the interrupts back while the count is above zero; nested.
void hold_interrupts();
void release_interrupts();

// Runs `start`, which starts threads, so that those threads never take an
// interrupt: it reaches the thread that holds interrupts back alone, and
// never runs the clean-up beside a step that this thread holds it from.
void start_threads_without_interrupts(const std::function<void()> &start);

}  // namespace kwi_tool::os

#endif
