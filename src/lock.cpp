// The advisory lock on an authority file, made of two empty companion files
// beside it: the creation file "<path>-c" (a claim on the next turn) and the
// lock file "<path>-l" (the lock is held).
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
// held -> free and held and claimed -> claimed: KwiUnlockAuth. claimed or
// held and claimed -> free: a newly arriving call finds the creation file
// stale and removes both.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "kwi.h"
#include "platform.h"

namespace {

namespace platform = kwi::platform;

constexpr size_t lock_path_max = 1022;     // characters, so both names fit
constexpr size_t name_buffer_bytes = 1025;  // 1022 + "-c" + NUL
constexpr uint64_t milliseconds_per_second = 1000;

bool path_accepted(const char *file_name)
{
    return file_name != nullptr && strlen(file_name) <= lock_path_max;
}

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

// Removes both companion files when the creation file is older than
// `stale_seconds`, or whenever it exists if `stale_seconds` is 0. A lock file
// alone is never judged by its own age. The claim is judged by its name, so
// a dangling symbolic link left there ages and goes like a file.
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
void remove_if_stale(const char *creat_name, const char *link_name,
                     int32_t stale_seconds)
{
    platform::name_status claim;
    if (!platform::status_of_name(creat_name, &claim))
        return;
    const int64_t age = platform::current_time() - claim.change_seconds;
    if (stale_seconds != 0 && age <= static_cast<int64_t>(stale_seconds))
        return;
    platform::remove_file(creat_name);
    platform::name_status lock;
    if (platform::status_of_name(link_name, &lock) && !same_file(lock, claim)
        && no_later(lock, claim))
        platform::remove_file(link_name);
}

uint64_t wait_ms(int32_t wait_seconds)
{
    if (wait_seconds <= 0)
        return 0;
    return static_cast<uint64_t>(wait_seconds) * milliseconds_per_second;
}

}  // namespace

extern "C" KWI_API int KwiLockAuth(const char *file_name, int32_t retries,
                                   int32_t wait_seconds,
                                   int32_t stale_seconds) noexcept
{
    if (!path_accepted(file_name))
        return KWI_LOCK_ERROR;
    char creat_name[name_buffer_bytes];
    char link_name[name_buffer_bytes];
    snprintf(creat_name, sizeof creat_name, "%s-c", file_name);
    snprintf(link_name, sizeof link_name, "%s-l", file_name);

    remove_if_stale(creat_name, link_name, stale_seconds);

    // Once created, a waiter keeps its creation file across waits and only
    // repeats the move.
    bool created = false;
    while (retries > 0) {
        if (!created) {
            const int error = platform::create_exclusive(creat_name);
            if (error == 0)
                created = true;
            else if (error != EEXIST && error != EACCES)
                return KWI_LOCK_ERROR;
        }
        if (created) {
            const int error = platform::move_no_replace(creat_name, link_name);
            if (error == 0)
                return KWI_LOCK_SUCCESS;
            if (error == ENOENT) {
                // Someone removed our claim as stale: claim again at once,
                // without using up an attempt.
                created = false;
                continue;
            }
            if (error != EEXIST)
                return KWI_LOCK_ERROR;
        }
        platform::sleep_ms(wait_ms(wait_seconds));
        --retries;
    }
    // On a timeout the creation file stays: it is this caller's claim, and it
    // goes stale like any other.
    return KWI_LOCK_TIMEOUT;
}

extern "C" KWI_API int KwiUnlockAuth(const char *file_name) noexcept
{
    if (!path_accepted(file_name))
        return 0;
    char link_name[name_buffer_bytes];
    snprintf(link_name, sizeof link_name, "%s-l", file_name);
    platform::remove_file(link_name);
    return 1;
}
