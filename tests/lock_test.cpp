// SPDX-License-Identifier: MIT
// The advisory lock: its attempts, waits and stale removal under a fake
// clock, the fallback move, and real processes contending and crashing.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "fake_system.h"
#include "fixtures.h"
#include "kwi.h"
#include "platform.h"

namespace {

using kwi_test::fake_clock;
using kwi_test::file_exists;

constexpr uint64_t second_ns = 1000000000;

int64_t ctime_of(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_ctime) : -1;
}

void touch(const std::string &path) { kwi_test::write_file(path, {}); }

class LockTest : public testing::Test {
protected:
    int lock(int32_t retries, int32_t wait_seconds, int32_t stale_seconds)
    {
        return KwiLockAuth(file_.c_str(), retries, wait_seconds, stale_seconds);
    }
    bool claimed() const { return file_exists(creat_); }
    bool held() const { return file_exists(link_); }

    kwi_test::temp_dir dir_;
    std::string file_ = dir_.file("authority");
    std::string creat_ = file_ + "-c";
    std::string link_ = file_ + "-l";
};

TEST_F(LockTest, TakesAFreeLockAtOnce)
{
    fake_clock clock(1000);
    ASSERT_EQ(lock(1, 5, 60), KWI_LOCK_SUCCESS);
    EXPECT_TRUE(held());
    EXPECT_FALSE(claimed());
    struct stat status;
    ASSERT_EQ(stat(link_.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_FALSE(file_exists(file_));  // the authority file is never touched
    EXPECT_TRUE(clock.sleeps_ns().empty());

    EXPECT_EQ(KwiUnlockAuth(file_.c_str()), 1);
    EXPECT_FALSE(held());
    EXPECT_EQ(KwiUnlockAuth(file_.c_str()), 1);  // nothing to remove is fine
}

// A held lock: N attempts, N waits of the asked length, the last after the
// last attempt, and this caller's claim left in place.
TEST_F(LockTest, CountsAttemptsAndWaits)
{
    const struct {
        int32_t retries;
        int32_t wait_seconds;
        std::vector<uint64_t> sleeps_ns;
    } cases[] = {
        {1, 3, {3 * second_ns}},
        {3, 1, {second_ns, second_ns, second_ns}},
        {2, 0, {0, 0}},
        {1, -5, {0}},
        {1, INT32_MAX, {uint64_t{INT32_MAX} * second_ns}},
        {0, 1, {}},
        {-4, 1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.retries << " retries, wait " << c.wait_seconds);
        unlink(creat_.c_str());
        touch(link_);
        fake_clock clock(1000);
        EXPECT_EQ(lock(c.retries, c.wait_seconds, 60), KWI_LOCK_TIMEOUT);
        EXPECT_EQ(clock.sleeps_ns(), c.sleeps_ns);
        EXPECT_EQ(claimed(), c.retries > 0);  // no attempt, no claim
        EXPECT_TRUE(held());
    }
}

TEST_F(LockTest, ASignalNeverShortensAWait)
{
    touch(link_);
    fake_clock clock(1000);
    clock.interrupt_sleeps(2);
    EXPECT_EQ(lock(1, 4, 60), KWI_LOCK_TIMEOUT);
    EXPECT_EQ(clock.sleeps_ns(), (std::vector<uint64_t>{4 * second_ns, 2 * second_ns, second_ns}));
}

// Stale removal judges the creation file's age against the clock, once,
// before the first attempt; a lock file alone is never judged.
TEST_F(LockTest, RemovesStaleLeftoversByTheCreationFilesAge)
{
    const struct {
        const char *what;
        int64_t age;
        int32_t stale_seconds;
        int32_t retries;
        bool removed;
    } cases[] = {
        {"exactly as old as allowed stays", 60, 60, 1, false},
        {"a second older goes", 61, 60, 1, true},
        {"dated in the future stays", -10, 5, 1, false},
        {"stale 0 removes any age", -10, 0, 1, true},
        {"a negative stale acts like 0", 0, -3, 1, true},
        {"a negative stale keeps a future one", -10, -3, 1, false},
        {"removal runs without attempts", 61, 60, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // As the lock leaves them: a lock file, then a claim made beside it.
        touch(link_);
        touch(creat_);
        fake_clock clock(ctime_of(creat_) + c.age);
        const int result = lock(c.retries, 1, c.stale_seconds);
        if (c.retries <= 0)
            EXPECT_EQ(result, KWI_LOCK_TIMEOUT);
        else
            EXPECT_EQ(result, c.removed ? KWI_LOCK_SUCCESS : KWI_LOCK_TIMEOUT);
        EXPECT_EQ(claimed(), !c.removed);
        EXPECT_EQ(held(), !c.removed || c.retries > 0);
        unlink(creat_.c_str());
        unlink(link_.c_str());
    }

    // Without a creation file a lock file stays, however old.
    touch(link_);
    fake_clock clock(ctime_of(link_) + 100000);
    EXPECT_EQ(lock(1, 0, 0), KWI_LOCK_TIMEOUT);
    EXPECT_TRUE(held());
}

// The wall clock as the file system reads it (a tick behind the precise
// one), which the fake clock leaves alone.
timespec wall_time()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

// Spins (sleeps return at once under the fake clock) for `nanoseconds`.
void spin(long nanoseconds)
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) >= nanoseconds)
            return;
    }
}

// Spins until the wall clock's second turns, and a little into the new one.
void spin_to_next_second()
{
    const time_t second = wall_time().tv_sec;
    while (wall_time().tv_sec == second) {
    }
    spin(10000000);
}

timespec change_time_of(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_ctim : timespec{-1, 0};
}

// Two callers find the same claim stale. The other one removes both files,
// claims and takes the lock before this one's removals run: this one must
// not remove that fresh lock file, and so must not take the lock too. The
// fresh lock is newer than the judged claim within the same second, or in a
// later one; the judged claim's inode is kept alive by a second name, so
// that the fresh lock cannot reuse it and pass as the judged claim itself.
TEST_F(LockTest, AStaleRemovalNeverRemovesALockMadeAfterItsJudgement)
{
    const std::string keeps_inode = dir_.file("judged-claim");
    for (const bool later_second : {false, true}) {
        SCOPED_TRACE(later_second ? "a later second" : "the same second");
        bool seconds_as_planned = false;
        for (int attempt = 0; attempt < 5 && !seconds_as_planned; ++attempt) {
            for (const std::string &path : {link_, creat_, keeps_inode})
                unlink(path.c_str());
            spin_to_next_second();
            touch(link_);
            touch(creat_);
            ASSERT_EQ(link(creat_.c_str(), keeps_inode.c_str()), 0);
            const timespec judged = change_time_of(creat_);
            fake_clock clock(judged.tv_sec + 61);
            int other = -1;
            ino_t others_lock = 0;
            clock.on_time([&] {
                if (later_second)
                    spin_to_next_second();
                else
                    spin(20000000);  // a few ticks of the file system's clock
                other = lock(1, 1, 60);
                struct stat status;
                others_lock = stat(link_.c_str(), &status) == 0 ? status.st_ino : 0;
            });
            EXPECT_EQ(lock(1, 1, 60), KWI_LOCK_TIMEOUT);
            EXPECT_EQ(other, KWI_LOCK_SUCCESS);
            struct stat status;
            ASSERT_EQ(stat(link_.c_str(), &status), 0);
            EXPECT_EQ(status.st_ino, others_lock);  // the other holder's lock stands
            EXPECT_TRUE(claimed());                 // this caller waits with its claim
            const timespec made = status.st_ctim;
            seconds_as_planned = later_second ? made.tv_sec > judged.tv_sec
                                              : made.tv_sec == judged.tv_sec && made.tv_nsec > judged.tv_nsec;
            KwiUnlockAuth(file_.c_str());
            unlink(creat_.c_str());
        }
        EXPECT_TRUE(seconds_as_planned) << "the fresh lock never fell in the second planned";
    }
}

// A network client may answer status from its cache: here it remembers a
// dead holder's lock file and a dead waiter's claim, which another machine
// has since broken and replaced by its own live lock. Judged by what the
// cache remembers, the live lock would be removed and taken over. A forced
// status is fresh on most clients; where even it comes from the cache, the
// file behind the name is told by a name of the judge's own.
TEST_F(LockTest, AStaleJudgementNeverTakesALiveLockThatACacheHides)
{
    for (const bool forced_too : {false, true}) {
        SCOPED_TRACE(forced_too ? "a forced status from the cache too" : "a forced status fresh");
        touch(link_);
        touch(creat_);
        kwi_test::stale_status_cache looked({creat_, link_}, forced_too);
        sleep(2);  // the dead ones are older than the stale age of 1 s, the live ones not
        // The other machine's breaking and taking, which the cache has not
        // seen, and a waiter's claim there (made first, so that neither can
        // get the number of a file removed here).
        const std::string others_claim = dir_.file("others-claim");
        const std::string waiters_claim = dir_.file("waiters-claim");
        touch(others_claim);
        touch(waiters_claim);
        ASSERT_EQ(unlink(creat_.c_str()), 0);
        ASSERT_EQ(unlink(link_.c_str()), 0);
        ASSERT_EQ(rename(others_claim.c_str(), link_.c_str()), 0);
        ASSERT_EQ(rename(waiters_claim.c_str(), creat_.c_str()), 0);
        struct stat live_lock, live_claim;
        ASSERT_EQ(stat(link_.c_str(), &live_lock), 0);
        ASSERT_EQ(stat(creat_.c_str(), &live_claim), 0);

        EXPECT_NE(lock(3, 0, 1), KWI_LOCK_SUCCESS);
        struct stat after;
        ASSERT_EQ(stat(link_.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, live_lock.st_ino);  // the other machine's lock stands
        ASSERT_EQ(stat(creat_.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, live_claim.st_ino);  // and its waiter's turn
        std::vector<std::string> names = kwi_test::leftover_named(dir_.path(), "authority-");
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"authority-c", "authority-l"}));  // none of the judge's
        unlink(link_.c_str());
        unlink(creat_.c_str());
    }
}

// The status the lock judges by is the file system's now: a name whose file
// went since a client's cache saw it has none.
TEST(LockStatus, IsTheFileSystemsNotACachesOne)
{
    kwi_test::temp_dir dir;
    const std::string gone = dir.file("gone");
    touch(gone);
    kwi_test::stale_status_cache looked({gone});
    ASSERT_EQ(unlink(gone.c_str()), 0);
    kwi::platform::name_status status;
    EXPECT_FALSE(kwi::platform::status_of_name(gone.c_str(), &status));
}

// The claim is judged by its own name: a dangling symbolic link left there
// ages and goes like a file, and stale 0 removes it at once.
TEST_F(LockTest, ADanglingLinkAsTheClaimGoesStaleLikeAFile)
{
    for (int32_t stale : {60, 0}) {
        SCOPED_TRACE(testing::Message() << "stale " << stale);
        ASSERT_EQ(symlink(dir_.file("nowhere").c_str(), creat_.c_str()), 0);
        struct stat status;
        ASSERT_EQ(lstat(creat_.c_str(), &status), 0);
        {
            fake_clock young(static_cast<int64_t>(status.st_ctime) + 5);
            EXPECT_EQ(lock(1, 1, stale), stale == 0 ? KWI_LOCK_SUCCESS : KWI_LOCK_TIMEOUT);
        }
        if (stale != 0) {
            fake_clock old(static_cast<int64_t>(status.st_ctime) + 61);
            EXPECT_EQ(lock(1, 1, stale), KWI_LOCK_SUCCESS);
        }
        EXPECT_TRUE(held());
        EXPECT_FALSE(claimed());
        EXPECT_EQ(KwiUnlockAuth(file_.c_str()), 1);
    }
}

TEST_F(LockTest, ALeftoverClaimBlocksUntilItIsStale)
{
    touch(creat_);
    fake_clock clock(ctime_of(creat_) + 5);
    EXPECT_EQ(lock(3, 1, 60), KWI_LOCK_TIMEOUT);  // nobody holds it, yet
    EXPECT_EQ(clock.sleeps_ns().size(), 3u);
    EXPECT_FALSE(held());
}

TEST_F(LockTest, AWaiterKeepsItsClaimAndTakesTheLockWhenItIsReleased)
{
    touch(link_);
    fake_clock clock(1000);
    // While this caller waits, the holder releases.
    clock.on_sleep([&] {
        EXPECT_TRUE(claimed());
        EXPECT_EQ(KwiUnlockAuth(file_.c_str()), 1);
        EXPECT_TRUE(claimed());  // the waiter's claim is left alone
    });
    EXPECT_EQ(lock(2, 1, 60), KWI_LOCK_SUCCESS);
    EXPECT_EQ(clock.sleeps_ns().size(), 1u);
    EXPECT_TRUE(held());
    EXPECT_FALSE(claimed());
}

TEST_F(LockTest, AClaimRemovedBeforeItsMoveIsMadeAgainAtOnce)
{
    fake_clock clock(1000);
    kwi_test::source_vanishes_before_move vanish(2);
    EXPECT_EQ(lock(1, 1, 60), KWI_LOCK_SUCCESS);  // two extra creates, no attempt used
    EXPECT_TRUE(clock.sleeps_ns().empty());
}

TEST_F(LockTest, RefusesBadPathsAndMissingDirectories)
{
    fake_clock clock(1000);
    EXPECT_EQ(KwiLockAuth(nullptr, 1, 1, 1), KWI_LOCK_ERROR);
    EXPECT_EQ(KwiUnlockAuth(nullptr), 0);

    const std::string missing = dir_.file("no-such-dir/authority");
    EXPECT_EQ(KwiLockAuth(missing.c_str(), 5, 1, 60), KWI_LOCK_ERROR);
    EXPECT_TRUE(clock.sleeps_ns().empty());
}

// A path of 1022 characters is the longest accepted; its companion names
// have 1024. One more character is refused before anything is touched.
TEST_F(LockTest, AcceptsPathsUpTo1022Characters)
{
    std::string deep = dir_.path();
    while (deep.size() < 1022 - 100) {
        deep += "/" + std::string(50, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    const std::string longest = deep + "/" + std::string(1022 - deep.size() - 1, 'a');
    const std::string too_long = longest + "b";
    ASSERT_EQ(longest.size(), 1022u);
    fake_clock clock(1000);

    EXPECT_EQ(KwiLockAuth(too_long.c_str(), 1, 0, 0), KWI_LOCK_ERROR);
    EXPECT_EQ(KwiUnlockAuth(too_long.c_str()), 0);
    EXPECT_FALSE(file_exists(too_long + "-c"));
    EXPECT_FALSE(file_exists(too_long + "-l"));
    touch(too_long + "-l");  // the refused unlock must not remove it
    EXPECT_EQ(KwiUnlockAuth(too_long.c_str()), 0);
    EXPECT_TRUE(file_exists(too_long + "-l"));

    EXPECT_EQ(KwiLockAuth(longest.c_str(), 1, 0, 0), KWI_LOCK_SUCCESS);
    EXPECT_TRUE(file_exists(longest + "-l"));
    EXPECT_EQ(KwiUnlockAuth(longest.c_str()), 1);
    EXPECT_FALSE(file_exists(longest + "-l"));
}

TEST_F(LockTest, AnEmptyPathLocksInTheCurrentDirectory)
{
    EXPECT_EQ(kwi_test::run_in_child([&] {
                  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
                  EXPECT_EQ(KwiLockAuth("", 1, 0, 60), KWI_LOCK_SUCCESS);
                  EXPECT_TRUE(file_exists(dir_.file("-l")));
                  EXPECT_EQ(KwiUnlockAuth(""), 1);
                  EXPECT_FALSE(file_exists(dir_.file("-l")));
              }),
              0);
}

// Where the file system refuses the no-replace flag, a hard link and the
// removal of the creation file make the same move.
TEST_F(LockTest, FallsBackToALinkWhereNoReplaceIsRefused)
{
    for (int refusal : {EINVAL, ENOSYS, EOPNOTSUPP}) {
        SCOPED_TRACE(strerror(refusal));
        kwi_test::no_replace_refused refused(refusal);
        fake_clock clock(1000);
        ASSERT_EQ(lock(1, 1, 60), KWI_LOCK_SUCCESS);
        EXPECT_TRUE(held());
        EXPECT_FALSE(claimed());
        EXPECT_EQ(lock(2, 1, 60), KWI_LOCK_TIMEOUT);  // busy, not an error
        EXPECT_TRUE(claimed());
        EXPECT_GE(refused.refusals(), 3u);
        unlink(creat_.c_str());
        KwiUnlockAuth(file_.c_str());
    }

    // A link whose reply was lost still took place: the file tells.
    kwi_test::no_replace_refused refused(EINVAL);
    kwi_test::link_reply_lost lost(EIO);
    EXPECT_EQ(lock(1, 1, 60), KWI_LOCK_SUCCESS);
    EXPECT_TRUE(held());
    EXPECT_FALSE(claimed());
}

// Where the link stands in for the move: a claim removed before its link is
// made again at once, and a link refused for any other reason is an error,
// with no lock file made.
// Between another caller's link and its removal of its claim, the claim's
// name and the lock file's name one file. A waiter whose own claim was
// judged stale and made again by that caller meanwhile must not take this
// for a link of its own whose reply was lost: the lock is the other's.
TEST_F(LockTest, TheLinkFallbackNeverTakesAnotherCallersLinkForItsOwn)
{
    kwi_test::no_replace_refused refused(EINVAL);
    touch(link_);  // held
    fake_clock clock(1000);
    const std::string others_claim = dir_.file("others-claim");
    clock.on_sleep([&] {
        // While this caller waits with its claim: the claim broken as stale,
        // the holder gone, and another caller's claim linked as the lock,
        // its unlink still to come. (That claim is made first, so that it
        // cannot get the number of the file removed here.)
        touch(others_claim);
        unlink(creat_.c_str());
        unlink(link_.c_str());
        ASSERT_EQ(rename(others_claim.c_str(), creat_.c_str()), 0);
        ASSERT_EQ(link(creat_.c_str(), link_.c_str()), 0);
    });
    EXPECT_EQ(lock(2, 1, 60), KWI_LOCK_TIMEOUT);
    EXPECT_TRUE(held());
}

TEST_F(LockTest, TheLinkFallbackClaimsAgainOrFails)
{
    kwi_test::no_replace_refused refused(EINVAL);
    {
        fake_clock clock(1000);
        kwi_test::source_vanishes_before_move vanish(1);
        EXPECT_EQ(lock(1, 1, 60), KWI_LOCK_SUCCESS);
        EXPECT_TRUE(clock.sleeps_ns().empty());
        EXPECT_TRUE(held());
        EXPECT_FALSE(claimed());
        KwiUnlockAuth(file_.c_str());
    }
    for (int error : {EPERM, EIO, EMLINK}) {
        SCOPED_TRACE(strerror(error));
        fake_clock clock(1000);
        kwi_test::link_refused no_link(error);
        EXPECT_EQ(lock(3, 1, 60), KWI_LOCK_ERROR);
        EXPECT_TRUE(clock.sleeps_ns().empty());
        EXPECT_FALSE(held());
        EXPECT_FALSE(claimed());
    }
    // A link refused as EPERM onto a lock file that is there lost the race
    // for it, as a network file system may report: busy.
    kwi_test::write_file(link_, {});
    fake_clock clock(1000);
    kwi_test::link_refused no_link(EPERM);
    EXPECT_EQ(lock(2, 1, 60), KWI_LOCK_TIMEOUT);
    EXPECT_EQ(clock.sleeps_ns().size(), 2u);
}

// Where a move leaves the moved file's times as they were, the lock file
// would look as old as its claim, and a caller that waited long with its
// claim would hold a lock that looks stale: its times are set at taking,
// through a rename as through the link fallback. (A claim made in the same
// attempt is as young as the taking: nothing is set then.)
TEST_F(LockTest, ALockIsAsOldAsItsTakingWhereMovesKeepTimes)
{
    kwi_test::moves_keep_old_times keep;
    for (const bool through_link : {false, true}) {
        SCOPED_TRACE(through_link ? "link" : "rename");
        std::optional<kwi_test::no_replace_refused> refused;
        if (through_link)
            refused.emplace(EINVAL);
        touch(link_);  // held: this caller waits with its claim
        const int64_t now = static_cast<int64_t>(time(nullptr));
        fake_clock clock(now);
        clock.on_sleep([&] { unlink(link_.c_str()); });
        ASSERT_EQ(KwiLockAuth(file_.c_str(), 2, 1, 60), KWI_LOCK_SUCCESS);
        struct stat status;
        ASSERT_EQ(lstat(link_.c_str(), &status), 0);
        EXPECT_GE(static_cast<int64_t>(status.st_mtime), now - 60);
        KwiUnlockAuth(file_.c_str());
    }
}

TEST_F(LockTest, ACreateRefusedForPermissionIsBusyAndAnyOtherFailureAnError)
{
    {
        kwi_test::claim_refused refused(EACCES);
        fake_clock clock(1000);
        EXPECT_EQ(lock(2, 1, 60), KWI_LOCK_TIMEOUT);
        EXPECT_EQ(clock.sleeps_ns().size(), 2u);
    }
    kwi_test::claim_refused refused(EMFILE);
    fake_clock clock(1000);
    EXPECT_EQ(lock(2, 1, 60), KWI_LOCK_ERROR);
    EXPECT_TRUE(clock.sleeps_ns().empty());
}

// A network file system may report a create that lost the race for the
// claim's name as EPERM: busy while the name exists, an error at once
// where it does not.
TEST_F(LockTest, ACreateRefusedForATakenNameIsBusy)
{
    {
        kwi_test::write_file(creat_, {});
        kwi_test::claim_refused refused(EPERM);
        fake_clock clock(1000);
        EXPECT_EQ(lock(2, 1, 60), KWI_LOCK_TIMEOUT);
        EXPECT_EQ(clock.sleeps_ns().size(), 2u);
        unlink(creat_.c_str());
    }
    kwi_test::claim_refused refused(EPERM);
    fake_clock clock(1000);
    EXPECT_EQ(lock(2, 1, 60), KWI_LOCK_ERROR);
    EXPECT_TRUE(clock.sleeps_ns().empty());
}

// A claim that cannot be moved would block every caller until it went
// stale: it is removed with the error.
TEST_F(LockTest, AMoveThatFailsOtherwiseIsAnError)
{
    kwi_test::no_replace_refused refused(EPERM);
    fake_clock clock(1000);
    EXPECT_EQ(lock(3, 1, 60), KWI_LOCK_ERROR);
    EXPECT_TRUE(clock.sleeps_ns().empty());
    EXPECT_FALSE(claimed());
}

// Real processes: each cycle takes the lock, bumps a counter file and
// releases. A marker created exclusively inside the critical section shows
// that two holders never overlap.
void contend(const std::string &file, int processes, int cycles)
{
    const std::string counter = file + ".count";
    const std::string marker = file + ".inside";
    kwi_test::write_file(counter, {'0'});
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t child = fork();
        if (child == 0) {
            int status = 0;
            for (int i = 0; i < cycles && status == 0; ++i) {
                if (KwiLockAuth(file.c_str(), 1000000, 0, 3600) != KWI_LOCK_SUCCESS) {
                    status = 2;
                    break;
                }
                const int inside = open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
                if (inside < 0)
                    status = 3;
                long value = 0;
                std::ifstream(counter) >> value;
                std::ofstream(counter, std::ios::trunc) << value + 1;
                close(inside);
                if (unlink(marker.c_str()) != 0)
                    status = 3;
                KwiUnlockAuth(file.c_str());
            }
            kwi_test::end_child(status);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = -1;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    long value = 0;
    std::ifstream(counter) >> value;
    EXPECT_EQ(value, long{processes} * cycles);
}

TEST_F(LockTest, ExcludesUnderLoadAcrossProcesses)
{
    contend(file_, 16, 200);
}

TEST_F(LockTest, ExcludesUnderLoadWithTheLinkFallback)
{
    kwi_test::no_replace_refused refused(EINVAL);  // inherited by the children
    contend(file_, 16, 200);
}

// The same contention in a directory that KWI_LOCK_STRESS_DIR names, on a
// file system whose rename refuses the no-replace flag (CI mounts one with
// bindfs): the fallback must be what runs there.
TEST(LockStress, ExcludesUnderLoadWhereTheFileSystemRefusesNoReplace)
{
    const char *directory = getenv("KWI_LOCK_STRESS_DIR");
    if (directory == nullptr)
        GTEST_SKIP() << "KWI_LOCK_STRESS_DIR names no directory on such a file system";
    const std::string file = std::string(directory) + "/authority";
    ASSERT_EQ(KwiLockAuth(file.c_str(), 10, 1, 300), KWI_LOCK_SUCCESS);
    EXPECT_EQ(KwiUnlockAuth(file.c_str()), 1);
    EXPECT_GE(kwi_test::real_no_replace_refusals(), 1u) << "the move was not refused there";
    contend(file, 16, 200);
    unlink((file + ".count").c_str());
}

TEST_F(LockTest, RecoversFromAHolderKilledWhileHolding)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const char taken = KwiLockAuth(file_.c_str(), 1, 0, 60) == KWI_LOCK_SUCCESS ? 'y' : 'n';
        kwi_test::write_coverage_counts();
        (void)!write(ready[1], &taken, 1);
        pause();
        kwi_test::end_child(0);
    }
    char taken = 0;
    ASSERT_EQ(read(ready[0], &taken, 1), 1);
    ASSERT_EQ(taken, 'y');
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    ASSERT_TRUE(held());

    // First a call times out and leaves its claim; later, once that claim
    // is older than the caller's stale age, a call clears both and locks.
    {
        fake_clock clock(1000);
        EXPECT_EQ(lock(1, 1, 60), KWI_LOCK_TIMEOUT);
        EXPECT_TRUE(claimed());
    }
    {
        fake_clock clock(ctime_of(creat_) + 61);
        EXPECT_EQ(lock(1, 1, 60), KWI_LOCK_SUCCESS);
        EXPECT_TRUE(clock.sleeps_ns().empty());
    }

    // Unlocking clears a dead holder's lock at once.
    EXPECT_EQ(KwiUnlockAuth(file_.c_str()), 1);
    EXPECT_EQ(lock(1, 0, 60), KWI_LOCK_SUCCESS);
}

}  // namespace
