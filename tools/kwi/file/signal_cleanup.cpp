// SPDX-License-Identifier: MIT
#include "signal_cleanup.h"

#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "files.h"
#include "lock_protocol.h"
#include "signals.h"
#include "status.h"

namespace kwi_tool {

namespace {

// Room for the longest path and the fresh file's suffix.
constexpr size_t temporary_path_bytes = PATH_MAX + 64;

// Two files kwi makes at once, and two locks it holds.
constexpr int temporary_slots = 2;

struct cleanup_state {
    char temporary[temporary_slots][temporary_path_bytes];
    char lock[temporary_slots][kwi::lock::name_buffer_bytes];
    char claim[kwi::lock::name_buffer_bytes];
    uint64_t claim_device;
    uint64_t claim_file;
    volatile sig_atomic_t has_temporary[temporary_slots];
    volatile sig_atomic_t has_lock[temporary_slots];
    volatile sig_atomic_t has_claim;
};
cleanup_state state;

// Takes a C string, so that nothing is allocated once a file is made: a
// failure then would leave it with nobody to remove it.
void copy_path(char *to, size_t size, const char *from)
{
    snprintf(to, size, "%s", from);
}

void remove_own_claim()
{
    os::file_status status;
    if (os::examine_name(state.claim, &status) && status.device == state.claim_device
        && status.file == state.claim_file)
        os::remove_name(state.claim);
}

void clean_up_on_interrupt()
{
    for (int slot = 0; slot < temporary_slots; ++slot)
        if (state.has_temporary[slot])
            os::remove_name(state.temporary[slot]);
    for (int slot = 0; slot < temporary_slots; ++slot)
        if (state.has_lock[slot])
            os::remove_name(state.lock[slot]);
    if (state.has_claim)
        remove_own_claim();
    // Once the file is replaced, the change stands: an interrupt now must
    // not end kwi with a status that says otherwise, or a script would
    // make the change again.
    if (change_was_committed())
        _exit(outcome_was_reported() ? status_ok : status_unreported);
}

}  // namespace

void protect_process() { os::protect_process(clean_up_on_interrupt); }

signals_blocked::signals_blocked() { os::hold_interrupts(); }

signals_blocked::~signals_blocked() { os::release_interrupts(); }

namespace cleanup {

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
    for (int slot = 0; slot < temporary_slots; ++slot)
        if (state.has_lock[slot] && strcmp(state.lock[slot], path) == 0)
            state.has_lock[slot] = 0;
}

void note_claim(const char *path, uint64_t device, uint64_t file)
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
    state.has_claim = 0;
}

void forget_claim() { state.has_claim = 0; }

}  // namespace cleanup

}  // namespace kwi_tool
