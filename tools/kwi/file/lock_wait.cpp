// SPDX-License-Identifier: MIT
#include "lock_wait.h"

#include <errno.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "files.h"
#include "identity.h"
#include "lock_backoff.h"
#include "lock_protocol.h"
#include "process.h"
#include "rewrite.h"
#include "signal_cleanup.h"
#include "status.h"

namespace kwi_tool {

namespace {

int64_t seconds_now() { return static_cast<int64_t>(time(nullptr)); }

// The lock's companion files are judged by the time the library judges
// them by: a status change on POSIX systems, creation on Windows.
using name_status = os::file_status;

std::optional<int64_t> age_of(const char *path)
{
    name_status status;
    if (!os::examine_name(path, &status, true))
        return std::nullopt;
    return seconds_now() - status.change_seconds;
}

// A lock file kwi judges by its own age: no kwi command leaves one behind
// but when it is killed outright, so one older than the stale age has no
// living holder that follows the rules, and it goes.
bool lock_is_stale(const name_status &lock, int64_t stale_seconds)
{
    // As for claims, 0 clears any, whatever its age.
    return stale_seconds == 0 || seconds_now() - lock.change_seconds > stale_seconds;
}

// Removes the lock file judged stale, if it is still that very file.
void remove_judged_lock(const kwi::lock::companion_names &names, const name_status &judged)
{
    kwi::lock::remove_if_still(names.link, judged.device, judged.file);
}

std::string busy_message(const std::string &path, const std::string &given,
                         const kwi::lock::companion_names &names, double waited)
{
    char waited_text[32];
    snprintf(waited_text, sizeof waited_text, "%.1f", waited);
    std::string holder;
    std::string blocker;
    if (const auto age = age_of(names.link)) {
        holder = std::string(names.link) + " holds the lock (" + std::to_string(*age) + " s old)";
        blocker = names.link;
    } else if (const auto claim_age = age_of(names.creat)) {
        holder = std::string(names.creat) + " claims the next turn (" + std::to_string(*claim_age)
            + " s old)";
        blocker = names.creat;
    } else {
        holder = "the lock stayed busy";
    }
    // A companion kwi may not remove blocks every writer until its owner
    // does: say whose it is.
    const std::string obstacle = blocker.empty() ? std::string() : why_not_removable(blocker);
    if (!obstacle.empty())
        return path + ": " + holder + "; gave up after " + waited_text
            + " s (--timeout). kwi cannot clear it: " + obstacle;
    return path + ": " + holder + "; gave up after " + waited_text
        + " s (--timeout). If no program is changing the file, clear the lock with: kwi --file "
        + path + " unlock" + (path == given ? "" : " (the file that " + given + " leads to)");
}

// What a refused move says of the file system: the move falls back to a
// hard link where a rename that never replaces is refused, so a refusal
// of the link means it has neither.
std::string cannot_move_why(int error)
{
    if (error == EPERM || error == EOPNOTSUPP || error == ENOSYS)
        return "; this file system gives neither a rename that never replaces nor a hard link, "
               "and the lock needs one";
    return "";
}

// Judged again on every turn: a claim left by a killed writer goes stale
// while this one waits. Never this caller's own claim; and 0, which clears
// any whatever its age, only once, before the first turn, lest two such
// waiters clear each other's turns for ever. The lock file's status is
// taken before the claim goes, and judged after: a holder killed between
// its link and its removal of the claim leaves both names on one file, and
// removing either sets that file's change time anew.
void clear_stale_companions(const kwi::lock::companion_names &names, const lock_policy &policy,
                            bool claimed)
{
    name_status lock_status;
    const bool lock_present = os::examine_name(names.link, &lock_status, true);
    if (!claimed && policy.stale_seconds != 0)
        kwi::lock::remove_if_stale(names, static_cast<int32_t>(policy.stale_seconds));
    if (lock_present && lock_is_stale(lock_status, policy.stale_seconds))
        remove_judged_lock(names, lock_status);
}

// One attempt, with the interrupts held so that the signal handlers know
// at every moment which of the companions are this caller's own. The lock
// file's identity when it was taken.
std::optional<name_status> attempt_once(const kwi::lock::companion_names &names,
                                        kwi::lock::claim *mine, int *error, kwi::lock::outcome *result)
{
    signals_blocked blocked;
    *result = kwi::lock::attempt(names, mine, error);
    if (*result == kwi::lock::outcome::taken) {
        cleanup::note_lock(names.link);
        cleanup::forget_claim();
        name_status taken;
        if (!os::examine_name(names.link, &taken, true))
            taken = {};
        return taken;
    }
    // The attempt read the claim's file number when its move first failed.
    if (mine->held && !cleanup::has_claim() && mine->file != 0)
        cleanup::note_claim(names.creat, mine->device, mine->file);
    if (!mine->held)
        cleanup::forget_claim();
    return std::nullopt;
}

// Throws when an attempt failed in a way that waiting will not mend. EACCES
// on a claim that is not there is "busy" to the library; to a person it is
// a directory they may not write to. On one that is there, it is another's
// claim.
void refuse_what_waiting_cannot_mend(const kwi::lock::companion_names &names, const std::string &path,
                                     kwi::lock::outcome result, int error, bool claimed)
{
    if (result == kwi::lock::outcome::unmovable) {
        signals_blocked blocked;
        fail(status_file, path + ": cannot move the claim (" + names.creat + ") to the lock file: "
                              + cause(error) + cannot_move_why(error));
    }
    name_status claim_status;
    if (result == kwi::lock::outcome::failed
        || (error == EACCES && !claimed && !os::examine_name(names.creat, &claim_status, true))) {
        signals_blocked blocked;
        cleanup::remove_claim();
        fail(status_file, path + ": cannot make the lock's files (" + names.creat + "): " + cause(error));
    }
}

// Takes the lock whose companions are `names` by `deadline`, noting it for
// the signal handlers, or throws. Returns the lock file's identity.
name_status take_lock(const kwi::lock::companion_names &names, const std::string &path,
                      const std::string &given, const lock_policy &policy, double start,
                      double deadline)
{
    kwi::lock::remove_if_stale(names, static_cast<int32_t>(policy.stale_seconds));
    backoff waits(longest_wait);
    backoff claimant_waits(longest_claimant_wait);
    kwi::lock::claim mine;
    for (;;) {
        clear_stale_companions(names, policy, mine.held);
        int error = 0;
        kwi::lock::outcome result;
        if (const std::optional<name_status> taken = attempt_once(names, &mine, &error, &result))
            return *taken;
        if (result == kwi::lock::outcome::claim_again)
            continue;
        refuse_what_waiting_cannot_mend(names, path, result, error, mine.held);
        const double now = monotonic_seconds();
        if (now >= deadline) {
            signals_blocked blocked;
            cleanup::remove_claim();
            fail(status_lock, busy_message(path, given, names, now - start));
        }
        const double backed_off = mine.held ? claimant_waits.next_seconds() : waits.next_seconds();
        os::sleep_seconds(std::min({backed_off, longest_wait_at(now - start), deadline - now}));
    }
}

// Whether `path` is still the file of `identity`; an identity that could
// not be read when the lock was taken ({0, 0}) is taken for kwi's own.
bool is_the_file(const char *path, const std::pair<uint64_t, uint64_t> &identity)
{
    if (identity.first == 0 && identity.second == 0)
        return true;
    name_status now;
    return os::examine_name(path, &now, true) && now.device == identity.first
        && now.file == identity.second;
}

// Releases the lock file at `lock_file` if it is still kwi's own: one that
// a writer took over is that writer's to remove.
void release_lock(const std::string &lock_file, const std::pair<uint64_t, uint64_t> &identity)
{
    signals_blocked blocked;
    if (is_the_file(lock_file.c_str(), identity))
        os::remove_name(lock_file.c_str());
    cleanup::forget_lock(lock_file.c_str());
}

}  // namespace

// Runs on the keeper's thread: the names and identities stay as they are
// while it runs.
void held_lock::taken_locks::refresh() const
{
    for (size_t i = 0; i < count; ++i)
        if (is_the_file(lock_files[i].c_str(), identities[i]))
            os::refresh_companion_time(lock_files[i].c_str());
}

held_lock::taken_locks::~taken_locks()
{
    while (count > 0) {
        --count;
        release_lock(lock_files[count], identities[count]);
    }
}

held_lock::held_lock(const authority_file &file, const lock_policy &policy)
    : target_(file.target)
{
    const double start = monotonic_seconds();
    const double deadline = start + (policy.timeout_seconds > 0 ? policy.timeout_seconds : 0);
    // The path as given first, as every program that locks it does; then the
    // file it leads to, always last, so that no two kwi wait on each other.
    // Every name is in place before the first lock is taken, so that nothing
    // between taking a lock and counting it can fail.
    locks_.paths.push_back(file.given);
    if (file.lock_target)
        locks_.paths.push_back(*file.lock_target);
    locks_.lock_files.reserve(locks_.paths.size());
    locks_.identities.reserve(locks_.paths.size());
    for (const std::string &path : locks_.paths) {
        kwi::lock::companion_names names;
        if (!kwi::lock::name_companions(path.c_str(), &names))
            fail(status_file, path + ": the path is too long to lock (1022 characters at most)");
        locks_.lock_files.emplace_back(names.link);
        const name_status taken = take_lock(names, path, file.given, policy, start, deadline);
        locks_.identities.emplace_back(taken.device, taken.file);
        ++locks_.count;
    }
    keeper_.running = os::start_periodic(
        [](void *locks) { static_cast<const taken_locks *>(locks)->refresh(); }, &locks_, 1000);
    if (keeper_.running == nullptr)
        fail(status_file, file.given + ": cannot keep the lock fresh: " + cause(errno));
}

void held_lock::require_still_held() const
{
    for (size_t i = 0; i < locks_.count; ++i)
        if (!is_the_file(locks_.lock_files[i].c_str(), locks_.identities[i]))
            fail(status_lock, locks_.lock_files[i] + ": the lock was taken over while kwi held it "
                                  "(another writer judged it stale: see --stale); nothing was changed");
}

size_t held_lock::remove_leftover_rewrites() const
{
    size_t removed = 0;
    for (const std::string &path : leftover_rewrites(target_))
        removed += os::remove_name(path.c_str()) ? 1 : 0;
    return removed;
}

}  // namespace kwi_tool
