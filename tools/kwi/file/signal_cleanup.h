// SPDX-License-Identifier: MIT
// signal_cleanup.h - what a signal leaves behind: nothing of kwi's.
//
// The rewrite's fresh file, the lock file and a claim kwi made are noted
// here while they exist; on SIGINT, SIGTERM and SIGHUP (Ctrl-C, Ctrl-Break
// and a closing console on Windows) the handler removes them (the claim
// only while it is still the file kwi made), and the platform layer gives
// a terminal that a prompt silenced its echo back, then lets the interrupt
// end the process; after the file was replaced, kwi ends instead with the
// status of a change made (0, or 5 while its report was unfinished). The notes are plain storage, changed only with the
// interrupts held back, and read by the handler with async-signal-safe
// calls alone; noting a path allocates nothing.
#ifndef KWI_TOOLS_KWI_SIGNAL_CLEANUP_H
#define KWI_TOOLS_KWI_SIGNAL_CLEANUP_H

#include <stdint.h>

namespace kwi_tool {

// Installs the process-wide protections of a command that may hold
// secrets (os::protect_process) with the handler that removes what is
// noted here.
void protect_process();

// Holds back the interrupts that clean up, for the scope, so the handler
// never sees a half-made change to what it removes.
class signals_blocked {
public:
    signals_blocked();
    ~signals_blocked();
    signals_blocked(const signals_blocked &) = delete;
    signals_blocked &operator=(const signals_blocked &) = delete;
};

// Each call below is made with the signals blocked.
namespace cleanup {

// Up to two files kwi makes at once (a rewrite's and a side file); each
// note returns the slot that forget_temporary takes, -1 when both are used.
int note_temporary(const char *path);
void forget_temporary(int slot);
// Up to two locks at once (the path as given and the file it leads to).
void note_lock(const char *path);
void forget_lock(const char *path);
// The claim at `path` is the file (device, number) this process made.
void note_claim(const char *path, uint64_t device, uint64_t file);
bool has_claim();
// Removes the noted claim while it is still this process's file, and
// forgets it.
void remove_claim();
void forget_claim();

}  // namespace cleanup

}  // namespace kwi_tool

#endif
