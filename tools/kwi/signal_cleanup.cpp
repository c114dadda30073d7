// SPDX-License-Identifier: MIT
#include "signal_cleanup.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lock_protocol.h"

namespace kwi_tool {

namespace {

// Room for the longest path and the fresh file's suffix.
constexpr size_t temporary_path_bytes = PATH_MAX + 64;

// Two files kwi makes at once, and two locks it holds.
constexpr int temporary_slots = 2;

// What the handler needs, in fixed buffers of static storage that start zeroed, so nothing is
// noted at first. Each has_ flag says whether the fields beside it count: a note function fills
// them before raising the flag, and forgetting only lowers it, leaving the old bytes behind.
struct cleanup_state {
    char temporary[temporary_slots][temporary_path_bytes];
    char lock[temporary_slots][kwi::lock::name_buffer_bytes];
    char claim[kwi::lock::name_buffer_bytes];
    dev_t claim_device;
    ino_t claim_file;
    volatile sig_atomic_t has_temporary[temporary_slots];
    volatile sig_atomic_t has_lock[temporary_slots];
    volatile sig_atomic_t has_claim;
    struct termios terminal;
    int terminal_fd;
    volatile sig_atomic_t has_terminal;
};
cleanup_state state;

const int cleaned_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Takes a C string, so that nothing is allocated once a file is made: a
// failure then would leave it with nobody to remove it.
void copy_path(char *to, size_t size, const char *from)
{
    snprintf(to, size, "%s", from);
}

// Compares device and inode first, so a file that has since taken the claim's name stays. lstat
// looks at the name itself: a symbolic link put there does not match through its target.
void remove_own_claim()
{
    struct stat status;
    if (lstat(state.claim, &status) == 0 && status.st_dev == state.claim_device
        && status.st_ino == state.claim_file)
        unlink(state.claim);
}

// Visits both slots rather than stopping at a free one, since slot 0 may be forgotten while slot 1
// is still in use.
void on_signal(int signal_number)
{
    for (int slot = 0; slot < temporary_slots; ++slot)
        if (state.has_temporary[slot])
            unlink(state.temporary[slot]);
    for (int slot = 0; slot < temporary_slots; ++slot)
        if (state.has_lock[slot])
            unlink(state.lock[slot]);
    if (state.has_claim)
        remove_own_claim();
    if (state.has_terminal)
        tcsetattr(state.terminal_fd, TCSAFLUSH, &state.terminal);
    // The default action now ends the process as the signal would have.
    signal(signal_number, SIG_DFL);
    // The signal is blocked while its handler runs, so this one stays pending and ends the process
    // when the handler returns.
    raise(signal_number);
}

}  // namespace

void protect_process()
{
    // Secrets in memory must not reach a core file.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(SIGXFSZ, SIG_IGN);
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // Each handled signal blocks all three, so a second one cannot interrupt a cleanup under way.
    for (int s : cleaned_signals)
        sigaddset(&action.sa_mask, s);
    for (int s : cleaned_signals)
        sigaction(s, &action, nullptr);
}

signals_blocked::signals_blocked()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : cleaned_signals)
        sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &old_);
}

// Restores the earlier mask instead of unblocking, so an inner scope leaves the signals blocked
// until the outer one ends. A signal that arrived meanwhile is delivered then.
signals_blocked::~signals_blocked() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

namespace cleanup {

// Takes the lowest free slot: with 0 forgotten and 1 in use, the next path goes to 0.
int note_temporary(const char *path)
{
    for (int slot = 0; slot < temporary_slots; ++slot) {
        if (state.has_temporary[slot])
            continue;
        copy_path(state.temporary[slot], sizeof state.temporary[slot], path);
        state.has_temporary[slot] = 1;
        return slot;
    }
    return -1;
}

void forget_temporary(int slot)
{
    // The -1 of a note that found no slot is ignored here, so callers can pass it on unchecked.
    if (slot >= 0 && slot < temporary_slots)
        state.has_temporary[slot] = 0;
}

void note_lock(const char *path)
{
    for (int slot = 0; slot < temporary_slots; ++slot) {
        if (state.has_lock[slot])
            continue;
        copy_path(state.lock[slot], sizeof state.lock[slot], path);
        state.has_lock[slot] = 1;
        return;
    }
}

void forget_lock(const char *path)
{
    // Goes on after a match, so a path noted twice is forgotten in both slots.
    for (int slot = 0; slot < temporary_slots; ++slot)
        if (state.has_lock[slot] && strcmp(state.lock[slot], path) == 0)
            state.has_lock[slot] = 0;
}

void note_claim(const char *path, dev_t device, ino_t file)
{
    copy_path(state.claim, sizeof state.claim, path);
    state.claim_device = device;
    state.claim_file = file;
    state.has_claim = 1;
}

bool has_claim() { return state.has_claim != 0; }

void remove_claim()
{
    if (state.has_claim)
        remove_own_claim();
    // Cleared even when another file was found at the path and left there.
    state.has_claim = 0;
}

// Leaves the file on disk; only the note goes.
void forget_claim() { state.has_claim = 0; }

void note_terminal(int fd, const struct termios &saved)
{
    state.terminal = saved;
    state.terminal_fd = fd;
    state.has_terminal = 1;
}

void forget_terminal() { state.has_terminal = 0; }

}  // namespace cleanup

}  // namespace kwi_tool
