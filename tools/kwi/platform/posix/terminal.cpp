// SPDX-License-Identifier: MIT
// The terminal on POSIX systems: echo turned off for a secret typed in,
// and the foreground handed to the filter's process group while it runs.
// An interrupt puts both back (signals.cpp).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "interrupt_steps.h"
#include "signals.h"
#include "terminal.h"

namespace kwi_tool::os {

namespace {

// The terminal whose echo echo_off() turned off, for echo_on() and for
// the interrupt handler.
struct termios saved_terminal;
volatile sig_atomic_t terminal_quiet = 0;

// The terminal handed to the filter's group, or -1.
volatile sig_atomic_t handed_terminal = -1;

// Makes `group` the terminal's foreground group. Called from the
// background too, which SIGTTOU would stop, so it is held back meanwhile.
bool set_foreground(int terminal, pid_t group)
{
    sigset_t stop, before;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTTOU);
    sigprocmask(SIG_BLOCK, &stop, &before);
    const bool set = tcsetpgrp(terminal, group) == 0;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return set;
}

}  // namespace

namespace posix {

// Gives the terminal back to kwi's own process group.
void take_terminal_back()
{
    if (handed_terminal < 0)
        return;
    set_foreground(handed_terminal, getpgrp());
    close(handed_terminal);
    handed_terminal = -1;
}

// Hands the controlling terminal to the filter's group while kwi has it in
// the foreground, so that a filter that asks its user can read it, and a
// Ctrl-C typed then ends the filter as it would any command.
void hand_terminal_to(pid_t group)
{
    const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0)
        return;
    if (tcgetpgrp(terminal) == getpgrp() && set_foreground(terminal, group))
        handed_terminal = terminal;
    else
        close(terminal);
}

void restore_echo_at_interrupt()
{
    if (terminal_quiet)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
}

}  // namespace posix

bool is_terminal(int fd) { return isatty(fd) != 0; }

bool echo_off(int fd)
{
    struct termios saved;
    if (tcgetattr(fd, &saved) != 0)
        return false;
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    quiet.c_lflag |= ICANON;
    hold_interrupts();
    saved_terminal = saved;
    terminal_quiet = 1;
    // tcsetattr succeeds when it made any one of the changes: the terminal
    // is asked again whether it still echoes.
    struct termios now;
    const bool set = tcsetattr(fd, TCSAFLUSH, &quiet) == 0 && tcgetattr(fd, &now) == 0;
    const bool echoes = !set || (now.c_lflag & (ECHO | ECHONL)) != 0;
    const int error = set ? EIO : errno;
    release_interrupts();
    if (echoes) {
        echo_on();
        errno = error;
        return false;
    }
    return true;
}

void echo_on()
{
    hold_interrupts();
    if (terminal_quiet)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    terminal_quiet = 0;
    release_interrupts();
}

}  // namespace kwi_tool::os
