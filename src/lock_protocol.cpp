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

constexpr size_t aside_name_bytes = name_buffer_bytes + 48;

// A name a judge links a judged file to: one of its own, for its process
// and thread (a local's address differs from thread to thread), beside the
// companions; `which` tells its two apart.
void form_aside_name(const char *name, char which, char *aside)
{
    const char thread_mark = 0;
    snprintf(aside, aside_name_bytes, "%s-j%c%llu-%llx", name, which,
             static_cast<unsigned long long>(platform::process_number()),
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&thread_mark)));
}

// Links `name` to `aside`, and reads there the status of the file behind
// it: 0, or the link's error number (ENOENT where the name has gone).
int look_through_link(const char *name, const char *aside, platform::name_status *status)
{
    const int linked = platform::make_link(name, aside);
    if (linked == 0 && !platform::status_of_name(aside, status))
        *status = {};
    return linked;
}

// Notes the file of this caller's claim, when its first move has failed:
// no move of it has been made since it was made, unless a link's reply
// was lost, and a link leaves the claim's own name too. The look leaves
// errno.
void note_claim_file(const companion_names &names, claim *mine)
{
    const int error = errno;
    platform::name_status made;
    if (platform::status_of_name(names.creat, &made)) {
        mine->device = made.device;
        mine->file = made.file;
    }
    errno = error;
}

// Whether `name` is the file of this caller's claim. The look leaves errno:
// a failed move's error is what a caller is told.
bool is_mine(const char *name, const claim &mine)
{
    const int error = errno;
    platform::name_status status;
    const bool same = mine.file != 0 && platform::status_of_name(name, &status)
        && status.device == mine.device && status.file == mine.file;
    errno = error;
    return same;
}

// Moves the claim to the lock file's name. A move made though its reply
// was lost on the way (over a network a retried link says EEXIST, a
// retried rename ENOENT, a lost one EIO) is made where the lock file is
// this caller's claim; a link leaves the claim's own name, which goes now.
// What the file's number cannot tell: a claim of another caller made, after
// this one's was broken as stale, in a file that got the same number.
int move_claim(const companion_names &names, claim *mine)
{
    const int error = platform::move_no_replace(names.creat, names.link);
    if (error == 0)
        return 0;
    if (mine->file == 0)
        note_claim_file(names, mine);
    if (!is_mine(names.link, *mine))
        return error;
    if (is_mine(names.creat, *mine))
        platform::remove_file(names.creat);
    return 0;
}

}  // namespace

// Two new names of one file tell whether the file system numbers files (the
// numbers agree) or names (sshfs, say, where they differ and tell nothing):
// only numbers of files can tell the judged file from a later one.
void remove_if_still(const char *name, uint64_t device, uint64_t file)
{
    char first[aside_name_bytes];
    char second[aside_name_bytes];
    form_aside_name(name, 'a', first);
    form_aside_name(name, 'b', second);
    platform::name_status one = {};
    platform::name_status two = {};
    int error = file == 0 ? EPERM : look_through_link(name, first, &one);
    if (error == 0)
        error = look_through_link(name, second, &two);
    platform::remove_file(first);
    platform::remove_file(second);
    if (error == ENOENT)
        return;  // gone already
    const bool told = error == 0 && same_file(one, two);
    if (!told || (one.device == device && one.file == file))
        platform::remove_file(name);
}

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
    remove_if_still(names.creat, claim.device, claim.file);
    platform::name_status lock;
    if (platform::status_of_name(names.link, &lock) && !same_file(lock, claim)
        && no_later(lock, claim))
        remove_if_still(names.link, lock.device, lock.file);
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

outcome attempt(const companion_names &names, claim *mine, int *error)
{
    const bool made_now = !mine->held;
    if (made_now) {
        *error = platform::create_exclusive(names.creat);
        // EACCES is busy too: the claim's name may be taken by a file this
        // caller may not replace.
        if (*error == EEXIST || *error == EACCES || refused_for_a_taken_name(*error, names.creat))
            return outcome::busy;
        if (*error != 0)
            return outcome::failed;
        *mine = {true, 0, 0};
    }
    *error = move_claim(names, mine);
    if (*error == 0) {
        mine->held = false;  // the claim is the lock file now
        // A claim made in an earlier attempt is older than the taking, and
        // where a move keeps its times (sshfs) the lock would look as old.
        if (!made_now)
            platform::refresh_times(names.link);
        return outcome::taken;
    }
    if (*error == ENOENT) {
        // Someone removed the claim as stale.
        mine->held = false;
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
    mine->held = false;
    return outcome::unmovable;
}

void release(const companion_names &names)
{
    platform::remove_file(names.link);
}

}  // namespace kwi::lock
