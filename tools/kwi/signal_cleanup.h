// SPDX-License-Identifier: MIT
// signal_cleanup.h - what a signal leaves behind: nothing of kwi's.
//
// The rewrite's fresh file, the lock file and a claim kwi made are noted
// here while they exist; on SIGINT, SIGTERM and SIGHUP the handler removes
// them (the claim only while it is still the file kwi made), gives a
// terminal that a prompt silenced its echo back, then lets the signal end
// the process. The notes are plain storage, changed only with
// those signals blocked, and read by the handler with async-signal-safe
// calls alone; noting a path allocates nothing.
#ifndef KWI_TOOLS_KWI_SIGNAL_CLEANUP_H
#define KWI_TOOLS_KWI_SIGNAL_CLEANUP_H

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

namespace kwi_tool {

// Installs the process-wide protections of a command that may hold
// secrets: no core dumps, SIGXFSZ ignored (a write past a file size limit
// fails with EFBIG and is cleaned up like any other), and the handlers.
void protect_process();

// Blocks the signals that clean up, for the scope, so the handler never sees
// a half-made change to what it removes.
class signals_blocked {
public:
    signals_blocked();
    ~signals_blocked();
    signals_blocked(const signals_blocked &) = delete;
    signals_blocked &operator=(const signals_blocked &) = delete;

private:
    sigset_t old_;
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
// The claim at `path` is the file (device, inode) this process made.
void note_claim(const char *path, dev_t device, ino_t file);
bool has_claim();
// Removes the noted claim while it is still this process's file, and
// forgets it.
void remove_claim();
void forget_claim();
// The terminal on `fd` runs without echo: its `saved` settings come back.
void note_terminal(int fd, const struct termios &saved);
void forget_terminal();

}  // namespace cleanup

}  // namespace kwi_tool

#endif
