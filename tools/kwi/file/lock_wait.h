// SPDX-License-Identifier: MIT
// lock_wait.h - the lock on an authority file, taken with kwi's waiting.
//
// The lock is the library's very own protocol (the same companion files,
// the same steps), with kwi's waiting: a randomised backoff from about 1 ms
// to about 100 ms until a deadline. A claim that kwi made and did not turn
// into the lock is removed when kwi gives up, fails or is signalled, if it
// is still the file kwi made.
#ifndef KWI_TOOLS_KWI_LOCK_WAIT_H
#define KWI_TOOLS_KWI_LOCK_WAIT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "file_path.h"
#include "process.h"

namespace kwi_tool {

struct lock_policy {
    double timeout_seconds = 20;  // 0: one attempt
    int64_t stale_seconds = 300;
};

// The lock on an authority file, held for the guard's life: the lock beside
// the path as given, and when that path leads through symbolic links to a
// file elsewhere, then also the lock beside that file, so that every name of
// one file shares a lock.
class held_lock {
public:
    // Takes the lock or throws: status 4 when it stayed busy until the
    // deadline (the message names the holder's file, its age and how to
    // clear it), status 3 at once when the claim cannot be made for a reason
    // that is not "busy" (EACCES, EPERM, EROFS, ENOENT, ...).
    held_lock(const authority_file &file, const lock_policy &policy);
    held_lock(const held_lock &) = delete;
    held_lock &operator=(const held_lock &) = delete;

    // Removes the fresh files that killed rewrites of this file left
    // beside its target: only kwi makes them, and only under the lock.
    // Returns how many went.
    size_t remove_leftover_rewrites() const;

    // Throws status 4 when a lock file is no longer the one kwi made: a
    // writer judged it stale and took the lock, so nothing may change.
    void require_still_held() const;

private:
    std::string target_;
    // The locks taken so far, released in reverse order by a member's own
    // destructor: it runs even when the constructor throws part way, after
    // the first lock and before the second. A lock file is removed only
    // while it is still the file kwi made.
    struct taken_locks {
        std::vector<std::string> paths;
        std::vector<std::string> lock_files;
        std::vector<std::pair<uint64_t, uint64_t>> identities;  // device, file
        size_t count = 0;
        void refresh() const;
        ~taken_locks();
    };
    taken_locks locks_;
    // While kwi holds the lock, its lock files' times are kept fresh, every
    // second, so that no waiter judges a live holder's lock stale however
    // long the command takes (a filter that waits on its user, a large
    // import). Stopped before the locks go.
    struct keeper {
        os::periodic *running = nullptr;
        ~keeper() { os::stop_periodic(running); }
    };
    keeper keeper_;
};

}  // namespace kwi_tool

#endif
