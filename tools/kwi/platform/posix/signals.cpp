// SPDX-License-Identifier: MIT
// The interrupts on POSIX systems: SIGINT, SIGTERM and SIGHUP end kwi
// after its clean-up, the filter's group and the terminal first; they are
// held back, nested, while kwi makes or removes what the clean-up undoes.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "interrupt_steps.h"
#include "signals.h"

namespace kwi_tool::os {

namespace {

void (*interrupt_clean_up)() = nullptr;
const int cleaned_signals[] = {SIGINT, SIGTERM, SIGHUP};
int held_interrupts = 0;
sigset_t mask_before_holding;

void on_interrupt(int signal_number)
{
    // The filter first: the secrets on its standard input must not outlive
    // kwi in a command that goes on running.
    posix::end_filter_group();
    posix::take_terminal_back();
    if (interrupt_clean_up != nullptr)
        interrupt_clean_up();
    posix::restore_echo_at_interrupt();
    // The default action now ends the process as the signal would have.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

}  // namespace

void protect_process(void (*clean_up)())
{
    // Secrets in memory must not reach a core file, nor another process of
    // the same user through ptrace.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // A write past a file size limit fails with EFBIG and is cleaned up
    // like any other.
    signal(SIGXFSZ, SIG_IGN);
    interrupt_clean_up = clean_up;
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int s : cleaned_signals)
        sigaddset(&action.sa_mask, s);
    for (int s : cleaned_signals)
        sigaction(s, &action, nullptr);
}

void hold_interrupts()
{
    if (held_interrupts++ > 0)
        return;
    sigset_t set;
    sigemptyset(&set);
    for (int s : cleaned_signals)
        sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &mask_before_holding);
}

void release_interrupts()
{
    if (--held_interrupts == 0)
        sigprocmask(SIG_SETMASK, &mask_before_holding, nullptr);
}

// A thread starts with its starter's mask: every signal is blocked for the
// start, and the mask put back after it.
void start_threads_without_interrupts(const std::function<void()> &start)
{
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    struct mask_put_back {
        const sigset_t &mask;
        ~mask_put_back() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } put_back{before};
    start();
}

}  // namespace kwi_tool::os
