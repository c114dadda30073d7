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

// Removes both companion files when the creation file is older than
// `stale_seconds`, or whenever it exists if `stale_seconds` is 0. A lock file
// alone is never judged by its own age.
void remove_if_stale(const char *creat_name, const char *link_name,
                     int32_t stale_seconds)
{
    int64_t created;
    if (!platform::file_ctime(creat_name, &created))
        return;
    const int64_t age = platform::current_time() - created;
    if (stale_seconds == 0 || age > static_cast<int64_t>(stale_seconds)) {
        platform::remove_file(creat_name);
        platform::remove_file(link_name);
    }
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
