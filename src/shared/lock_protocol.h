// SPDX-License-Identifier: MIT
// The lock protocol on an authority file: the two companion names, the
// removal of stale leftovers, one attempt to take the lock, and its
// release. KwiLockAuth builds its retries and waits on these; the kwi
// command builds its own waiting on the very same steps, so both exclude
// each other. Nothing here waits, prints or keeps state.
//
//   state              creation file  lock file
//   free               absent         absent
//   claimed            present        absent
//   held               absent         present
//   held and claimed   present        present
//
// free -> claimed: an exclusive create succeeds. claimed -> held: the
// claimant moves its creation file to the lock file's name, a move that
// never replaces. held -> held and claimed: a waiter's create succeeds.
// held -> free and held and claimed -> claimed: an unlock. claimed or
// held and claimed -> free: a newly arriving caller finds the creation file
// stale and removes both.
#ifndef KWI_SRC_SHARED_LOCK_PROTOCOL_H
#define KWI_SRC_SHARED_LOCK_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

namespace kwi::lock {

constexpr size_t path_max = 1022;           // characters, so both names fit
constexpr size_t name_buffer_bytes = 1025;  // 1022 + "-c" + NUL

struct companion_names {
    char creat[name_buffer_bytes];  // "<path>-c", the claim on the next turn
    char link[name_buffer_bytes];   // "<path>-l", the lock
};

// Forms both names; false, touching nothing, for a null path or one longer
// than path_max.
bool name_companions(const char *file_name, companion_names *names);

// Removes both companion files when the creation file is older than
// `stale_seconds`, or whenever it exists if `stale_seconds` is 0; a lock file
// made after that judgement stays.
void remove_if_stale(const companion_names &names, int32_t stale_seconds);

// Removes the file `name` only where it still is the file judged, of
// `device` and `file` (its number). On storage whose clients answer status
// from a cache, the name may hold a file made since, another caller's live
// lock, which a removal by name would take: the name is first linked to a
// name of this caller's own, which no cache has seen, and the file behind
// it is told by that. Where no hard link can be made (or the file's number
// is unknown, 0), it goes by name, as judged.
void remove_if_still(const char *name, uint64_t device, uint64_t file);

// This caller's claim on the next turn, while it stands: whether it does,
// and the file it created, by number, as it was then (0 where unknown). A
// move whose reply was lost, and a claim another caller made again at the
// same name after this one's was judged stale, look alike by the names
// alone; the file's number tells them apart.
struct claim {
    bool held = false;
    uint64_t device = 0;
    uint64_t file = 0;
};

enum class outcome {
    taken,        // this caller's claim became the lock file
    busy,         // the claim or the lock is someone else's: wait, try again
    claim_again,  // this caller's claim vanished: try again at once
    failed,       // an error that waiting will not mend
    unmovable,    // the same, from the move: the claim is gone again
};

// One attempt. Creates the claim unless `mine` says this caller holds one
// already (a waiter keeps its claim across waits and only repeats the
// move), then moves it to the lock file's name; a claim that fails to move
// for any reason but a busy lock is removed. `mine` tells afterwards
// whether this caller's claim file stands; `*error` holds the failing
// call's error number for busy and failed outcomes.
outcome attempt(const companion_names &names, claim *mine, int *error);

// Removes the lock file, whoever made it.
void release(const companion_names &names);

}  // namespace kwi::lock

#endif
