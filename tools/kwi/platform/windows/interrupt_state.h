// SPDX-License-Identifier: MIT
// interrupt_state.h - what the console's interrupt handler (signals.cpp)
// shares with the terminal's echo (terminal.cpp). A console control event
// runs its handler on a thread of its own, so "held back" is a lock that
// the handler takes before it stops the main thread.
#ifndef KWI_TOOLS_KWI_PLATFORM_WINDOWS_INTERRUPT_STATE_H
#define KWI_TOOLS_KWI_PLATFORM_WINDOWS_INTERRUPT_STATE_H

#include "system_headers.h"

namespace kwi_tool::os::windows {

struct interrupt_state {
    interrupt_state() { InitializeCriticalSection(&held); }
    CRITICAL_SECTION held;
    void (*clean_up)() = nullptr;
    HANDLE main_thread = nullptr;
    DWORD saved_console_mode = 0;
    volatile LONG console_quiet = 0;
};
extern interrupt_state interrupts;

// Turns the console's echo back on if echo_off turned it off.
void restore_echo();

}  // namespace kwi_tool::os::windows

#endif
