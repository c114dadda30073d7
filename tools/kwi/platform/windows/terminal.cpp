// SPDX-License-Identifier: MIT
// The console on Windows: its echo, turned off for a secret typed in and
// back on by an interrupt (signals.cpp).
#include "system_headers.h"

#include <errno.h>
#include <io.h>

#include "interrupt_state.h"
#include "signals.h"
#include "terminal.h"
#include "win32_support.h"

namespace kwi_tool::os {

using namespace windows;

namespace windows {

void restore_echo()
{
    if (interrupts.console_quiet)
        SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), interrupts.saved_console_mode);
    interrupts.console_quiet = 0;
}

}  // namespace windows

bool is_terminal(int fd) { return _isatty(fd) != 0; }

bool echo_off(int fd)
{
    const HANDLE console = handle_of(fd);
    DWORD mode = 0;
    if (!GetConsoleMode(console, &mode)) {
        errno = ENOTTY;
        return false;
    }
    hold_interrupts();
    interrupts.saved_console_mode = mode;
    interrupts.console_quiet = 1;
    // The console is asked again, so that a secret is never read while it
    // echoes.
    DWORD now = ENABLE_ECHO_INPUT;
    const bool quiet = SetConsoleMode(console, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT)
                       && GetConsoleMode(console, &now) && (now & ENABLE_ECHO_INPUT) == 0;
    const int error = quiet ? 0 : error_number(GetLastError());
    release_interrupts();
    if (!quiet) {
        echo_on();
        errno = error;
        return false;
    }
    return true;
}

void echo_on()
{
    hold_interrupts();
    restore_echo();
    release_interrupts();
}

}  // namespace kwi_tool::os
