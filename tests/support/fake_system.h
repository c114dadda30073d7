// SPDX-License-Identifier: MIT
// Stand-ins for the clock, the sleep and the file system's move, so lock
// tests control time and force the fallback paths without waiting.
//
// The test executable defines time, nanosleep, renameat2, rename, link,
// open, access, fopen, fsync, fstat and __cxa_atexit and forwards them to the C
// library unless one of these guards is alive. The state is process-wide,
// so children forked by a test inherit it.
#ifndef KWI_TESTS_SUPPORT_FAKE_SYSTEM_H
#define KWI_TESTS_SUPPORT_FAKE_SYSTEM_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace kwi_test {

// time() answers `now`; nanosleep returns at once and records each request.
class fake_clock {
public:
    explicit fake_clock(int64_t now);
    ~fake_clock();
    fake_clock(const fake_clock &) = delete;
    fake_clock &operator=(const fake_clock &) = delete;

    void set(int64_t now);
    // Every requested sleep, in nanoseconds, in order.
    std::vector<uint64_t> sleeps_ns() const;
    // The next `count` sleeps are cut short by a signal halfway through.
    void interrupt_sleeps(int count);
    // Runs `action` during each sleep, as another process would.
    void on_sleep(std::function<void()> action);
    // Runs `action` once, during the next call of time(), as another
    // process would between a caller's status check and what follows it.
    void on_time(std::function<void()> action);
};

// renameat2 refuses its no-replace flag with `error`, as network and some
// FUSE file systems do, so the hard-link fallback runs.
class no_replace_refused {
public:
    explicit no_replace_refused(int error);
    ~no_replace_refused();
    no_replace_refused(const no_replace_refused &) = delete;
    no_replace_refused &operator=(const no_replace_refused &) = delete;
    size_t refusals() const;
};

// The next `count` moves find their source gone: it is removed just before
// the move, as another caller's stale removal would.
class source_vanishes_before_move {
public:
    explicit source_vanishes_before_move(int count);
    ~source_vanishes_before_move();
    source_vanishes_before_move(const source_vanishes_before_move &) = delete;
    source_vanishes_before_move &operator=(const source_vanishes_before_move &) = delete;
};

// Exclusive creates of names ending in "-c" fail with `error`, as a
// directory without write permission (EACCES) or a full descriptor table
// (EMFILE) would make them.
class claim_refused {
public:
    explicit claim_refused(int error);
    ~claim_refused();
    claim_refused(const claim_refused &) = delete;
    claim_refused &operator=(const claim_refused &) = delete;
};

// link makes the link but reports `error`, as when a network reply is lost.
class link_reply_lost {
public:
    explicit link_reply_lost(int error);
    ~link_reply_lost();
    link_reply_lost(const link_reply_lost &) = delete;
    link_reply_lost &operator=(const link_reply_lost &) = delete;
};

// link fails with `error` and makes no link, as a file system that refuses
// hard links (EPERM) does.
class link_refused {
public:
    explicit link_refused(int error);
    ~link_refused();
    link_refused(const link_refused &) = delete;
    link_refused &operator=(const link_refused &) = delete;
};

// A move (rename or link) leaves the moved file's modification time an hour
// in the past, as a network file system that keeps a moved file's times
// would show it (sshfs reports that time as the change time too).
class moves_keep_old_times {
public:
    moves_keep_old_times();
    ~moves_keep_old_times();
    moves_keep_old_times(const moves_keep_old_times &) = delete;
    moves_keep_old_times &operator=(const moves_keep_old_times &) = delete;
};

// access() refuses every path with `error`, as for a file the process may
// not read, and every fopen is counted, so a test can show that a refused
// file is never opened (root passes any permission test on its own).
class access_refused {
public:
    explicit access_refused(int error);
    ~access_refused();
    access_refused(const access_refused &) = delete;
    access_refused &operator=(const access_refused &) = delete;
    size_t opens() const;
};

// open() of `path`, without O_CREAT, fails with ENOENT although the file
// exists, as on a client that caches the name's absence; a listing of its
// directory still names it, unless `listing_too`.
class absence_cached {
public:
    explicit absence_cached(std::string path, bool listing_too = false);
    ~absence_cached();
    absence_cached(const absence_cached &) = delete;
    absence_cached &operator=(const absence_cached &) = delete;
};

// Records, in order, each fsync ("fsync file PATH" or "fsync directory
// PATH") and each rename ("rename FROM to TO") while it lives; with a
// non-zero `file_error`, fsync of a regular file fails with it, as a disk
// that cannot keep the data would make it, and with a non-zero
// `rename_error` every rename fails with that.
class sync_watch {
public:
    explicit sync_watch(int file_error = 0, int rename_error = 0);
    ~sync_watch();
    sync_watch(const sync_watch &) = delete;
    sync_watch &operator=(const sync_watch &) = delete;
    std::vector<std::string> events() const;
};

// Status calls on the names given answer, while it lives, what the names
// had when it was made, as a network client answers from its cache of
// files another machine has changed since: lstat, and statx unless it asks
// for a fresh answer (AT_STATX_FORCE_SYNC), or, with `forced_too`, even
// then (as a GlusterFS client's own metadata cache does). A name that had
// no file then says ENOENT.
class stale_status_cache {
public:
    explicit stale_status_cache(const std::vector<std::string> &paths, bool forced_too = false);
    ~stale_status_cache();
    stale_status_cache(const stale_status_cache &) = delete;
    stale_status_cache &operator=(const stale_status_cache &) = delete;
};

// fstat fails with `error` while it lives, as on a handle the server no
// longer knows (ESTALE) or a device that fails (EIO).
class fstat_refused {
public:
    explicit fstat_refused(int error);
    ~fstat_refused();
    fstat_refused(const fstat_refused &) = delete;
    fstat_refused &operator=(const fstat_refused &) = delete;
};

// Keeps a copy of each block of pages handed to munmap while it lives, as
// it was at that moment, so a test can look for secrets left in it; with
// `refuse_maps`, every anonymous mmap fails with ENOMEM instead.
class page_watch {
public:
    explicit page_watch(bool refuse_maps = false);
    ~page_watch();
    page_watch(const page_watch &) = delete;
    page_watch &operator=(const page_watch &) = delete;
    std::vector<std::vector<unsigned char>> unmapped() const;
};

// How many times, in this process, the real renameat2 refused the
// no-replace flag (EINVAL, ENOSYS or EOPNOTSUPP), so that the lock had to
// fall back to a link.
size_t real_no_replace_refusals();

// Exit-time handlers that the Kwi library registered, and a way to run them
// now, as an unload would.
size_t library_exit_handlers();
void run_library_exit_handlers();

}  // namespace kwi_test

#endif
