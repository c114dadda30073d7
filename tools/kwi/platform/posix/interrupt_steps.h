// SPDX-License-Identifier: MIT
// interrupt_steps.h - what the interrupt handler (signals.cpp) undoes of
// the terminal's and the filter's state before kwi ends. Each step is safe
// to take in a signal handler.
#ifndef KWI_TOOLS_KWI_PLATFORM_POSIX_INTERRUPT_STEPS_H
#define KWI_TOOLS_KWI_PLATFORM_POSIX_INTERRUPT_STEPS_H

#include <sys/types.h>

namespace kwi_tool::os::posix {

// Ends the filter's process group, if one runs (process.cpp).
void end_filter_group();

// Hands the controlling terminal to the filter's group while kwi has it in
// the foreground, and gives it back to kwi's own (terminal.cpp).
void hand_terminal_to(pid_t group);
void take_terminal_back();

// Turns the echo back on if echo_off turned it off (terminal.cpp).
void restore_echo_at_interrupt();

}  // namespace kwi_tool::os::posix

#endif
