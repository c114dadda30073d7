// SPDX-License-Identifier: MIT
// The steps of the lock protocol; lock_protocol.h holds its states.
#include "lock_protocol.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "platform.h"

namespace kwi::lock {

namespace {

namespace platform = kwi::platform;

// A status that is no later than `than`, at the file system's granularity.
bool no_later(const platform::name_status &status, const platform::name_status &than)
{
    if (status.change_seconds != than.change_seconds)
        return status.change_seconds < than.change_seconds;
    return status.change_nanoseconds <= than.change_nanoseconds;
}

bool same_file(const platform::name_status &a, const platform::name_status &b)
{
    return a.file != 0 && a.device == b.device && a.file == b.file;
}

// Some network file systems report a create or a link that lost the race
// for its name as a refusal (EPERM, EACCES): the name then exists, looked
// at without following links. A refusal where it does not is the caller's
// own.
bool refused_for_a_taken_name(int error, const char *name)
{
    if (error != EPERM && error != EACCES)
        return false;
    // The refusal's errno is what a caller is told: the look leaves it.
    const int refusal = errno;
    platform::name_status status;
    const bool taken = platform::status_of_name(name, &status);
    errno = refusal;
    return taken;
}

}  // namespace

// A lock file alone is never judged by its own age. The claim is judged by
// its name, so a dangling symbolic link left there ages and goes like a file.
//
// Another caller may judge the same claim stale, remove both files, claim
// and take the lock before this one's removals run; removing the lock file
// then would make two holders. So the lock file goes only when it is not
// the judged claim itself, moved there since, and when its change time is
// no later than the judged claim's. Every lock file made after the
// judgement fails that test: it is a claim created after the judged one
// (which was there to be judged) and then moved, and a move sets the change
// time anew. What the test cannot see: a lock made in the short gap between
// its own status and its removal, and, with stale_seconds 0, one made
// within the same tick of the file system's clock as the judged claim (a
// caller passing 0 breaks live locks anyway).
void remove_if_stale(const companion_names &names, int32_t stale_seconds)
{
    platform::name_status claim;
    if (!platform::status_of_name(names.creat, &claim))
        return;
    const int64_t age = platform::current_time() - claim.change_seconds;
    if (stale_seconds != 0 && age <= static_cast<int64_t>(stale_seconds))
        return;
    platform::remove_file(names.creat);
    platform::name_status lock;
    if (platform::status_of_name(names.link, &lock) && !same_file(lock, claim)
        && no_later(lock, claim))
        platform::remove_file(names.link);
}

bool name_companions(const char *file_name, companion_names *names)
{
    if (file_name == nullptr || strlen(file_name) > path_max)
        return false;
    // Within the limit the names always fit, so the results go untested.
    snprintf(names->creat, sizeof names->creat, "%s-c", file_name);
    snprintf(names->link, sizeof names->link, "%s-l", file_name);
    return true;
}

outcome attempt(const companion_names &names, bool *claimed, int *error)
{
    if (!*claimed) {
        *error = platform::create_exclusive(names.creat);
        // EACCES is busy too: the claim's name may be taken by a file this
        // caller may not replace.
        if (*error == EEXIST || *error == EACCES || refused_for_a_taken_name(*error, names.creat))
            return outcome::busy;
        if (*error != 0)
            return outcome::failed;
        *claimed = true;
    }
    *error = platform::move_no_replace(names.creat, names.link);
    if (*error == 0) {
        *claimed = false;  // the claim is the lock file now
        platform::refresh_times(names.link);
        return outcome::taken;
    }
    if (*error == ENOENT) {
        // Someone removed the claim as stale.
        *claimed = false;
        return outcome::claim_again;
    }
    if (*error == EEXIST || refused_for_a_taken_name(*error, names.link))
        return outcome::busy;
    // A claim that cannot be moved (a file system with neither a rename
    // that never replaces nor a hard link, say) would block every caller
    // until it went stale: it goes now.
    const int refusal = errno;
    platform::remove_file(names.creat);
    errno = refusal;
    *claimed = false;
    return outcome::unmovable;
}

void release(const companion_names &names)
{
    platform::remove_file(names.link);
}

}  // namespace kwi::lock
