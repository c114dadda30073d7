// SPDX-License-Identifier: MIT
// terminal.h - the terminal kwi reads a secret from: whether a descriptor
// is one, and its echo, which an interrupt turns back on.
#ifndef KWI_TOOLS_KWI_PLATFORM_TERMINAL_H
#define KWI_TOOLS_KWI_PLATFORM_TERMINAL_H


namespace kwi_tool::os {

bool is_terminal(int fd);

// Turns the terminal on `fd` to no echo; the echo comes back with
// echo_on(), and on an interrupt too. False, with errno set, when `fd` is
// no terminal or it would still echo.
bool echo_off(int fd);
void echo_on();

}  // namespace kwi_tool::os

#endif
