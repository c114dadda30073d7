// SPDX-License-Identifier: MIT
#include "fake_system.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <stdarg.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>

#include "alloc_watch.h"

namespace kwi_test {
namespace {

constexpr uint64_t nanoseconds_per_second = 1000000000;

struct system_state {
    bool clock_fake = false;
    int64_t now = 0;
    std::vector<uint64_t> sleeps;
    int interrupts = 0;
    int refuse_error = 0;
    size_t refusals = 0;
    // Refusals by the system itself, kept apart from the injected ones and never reset.
    size_t real_refusals = 0;
    // The link is made but reported as failed with this error; link_error instead fails the call
    // with no link made.
    int lost_link_error = 0;
    int link_error = 0;
    bool moves_keep_old_times = false;
    int vanishing_sources = 0;
    // For exclusive opens of names that end in -c.
    int claim_error = 0;
    int access_error = 0;
    std::string cached_absent;  // a path whose opens say ENOENT
    std::string unlisted;       // a name that listings leave out
    struct cached_status {
        std::string path;
        bool existed;
        struct stat plain;
        struct statx extended;
    };
    std::vector<cached_status> cached_statuses;
    bool forced_statx_cached = false;
    // Calls of fopen and fopen64, not of open.
    size_t opens = 0;
    bool syncs_watched = false;
    int sync_error = 0;
    int rename_error = 0;
    int fstat_error = 0;
    bool pages_watched = false;
    bool maps_refused = false;
    std::vector<std::vector<unsigned char>> unmapped;
    std::vector<std::string> sync_events;
    std::function<void()> on_sleep;
    std::function<void()> on_time;
    // Exit-time handlers that the Kwi library registered.
    std::vector<std::pair<void (*)(void *), void *>> library_handlers;
};

system_state &state()
{
    static auto *s = new system_state;
    return *s;
}

}  // namespace

// The fake time stands still: a sleep is noted and returns at once without moving it, so a test
// moves it with set(), for instance from on_sleep.
fake_clock::fake_clock(int64_t now)
{
    state().now = now;
    state().sleeps.clear();
    state().interrupts = 0;
    state().clock_fake = true;
}
fake_clock::~fake_clock()
{
    state().clock_fake = false;
    state().on_sleep = nullptr;
    state().on_time = nullptr;
}
void fake_clock::on_time(std::function<void()> action) { state().on_time = std::move(action); }
void fake_clock::on_sleep(std::function<void()> action) { state().on_sleep = std::move(action); }
void fake_clock::set(int64_t now) { state().now = now; }
std::vector<uint64_t> fake_clock::sleeps_ns() const { return state().sleeps; }
void fake_clock::interrupt_sleeps(int count) { state().interrupts = count; }

no_replace_refused::no_replace_refused(int error)
{
    state().refusals = 0;
    state().refuse_error = error;
}
no_replace_refused::~no_replace_refused() { state().refuse_error = 0; }
size_t no_replace_refused::refusals() const { return state().refusals; }

// Each renameat2 uses up one of `count`, whatever its flags; later moves find their source in
// place.
source_vanishes_before_move::source_vanishes_before_move(int count)
{
    state().vanishing_sources = count;
}
source_vanishes_before_move::~source_vanishes_before_move() { state().vanishing_sources = 0; }

namespace {

// dladdr tells which loaded object holds the handler's code. The match is on the object's whole
// path, so libKwi may stand anywhere in it.
bool from_kwi(void (*handler)(void *))
{
    Dl_info info;
    return dladdr(reinterpret_cast<void *>(handler), &info) != 0
        && info.dli_fname != nullptr && strstr(info.dli_fname, "libKwi") != nullptr;
}

}  // namespace

size_t real_no_replace_refusals() { return state().real_refusals; }

size_t library_exit_handlers() { return state().library_handlers.size(); }

// Runs the handlers in the order of registration. They stay in the list and stay registered with
// the C library, so each must bear being run again at exit.
void run_library_exit_handlers()
{
    for (const auto &handler : state().library_handlers) {
        // atexit's handlers take no argument, and are called so.
        if (handler.second == nullptr)
            reinterpret_cast<void (*)()>(handler.first)();
        else
            handler.first(handler.second);
    }
}

moves_keep_old_times::moves_keep_old_times() { state().moves_keep_old_times = true; }
moves_keep_old_times::~moves_keep_old_times() { state().moves_keep_old_times = false; }

namespace {

// What a file system that keeps a moved file's times shows after the move.
void age_moved_file(const char *to)
{
    if (!state().moves_keep_old_times)
        return;
    // Takes the real time even under a fake clock and sets both access and modification time one
    // hour back: a move at 10:00 leaves a file dated 09:00. A symbolic link is dated itself, not
    // its target.
    struct timespec old[2];
    clock_gettime(CLOCK_REALTIME, &old[0]);
    old[0].tv_sec -= 3600;
    old[1] = old[0];
    utimensat(AT_FDCWD, to, old, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

link_refused::link_refused(int error) { state().link_error = error; }
link_refused::~link_refused() { state().link_error = 0; }

claim_refused::claim_refused(int error) { state().claim_error = error; }
claim_refused::~claim_refused() { state().claim_error = 0; }

access_refused::access_refused(int error)
{
    state().opens = 0;
    state().access_error = error;
}
access_refused::~access_refused() { state().access_error = 0; }

stale_status_cache::stale_status_cache(const std::vector<std::string> &paths, bool forced_too)
{
    std::vector<system_state::cached_status> taken;
    for (const std::string &path : paths) {
        system_state::cached_status cached{path, false, {}, {}};
        // Both calls must succeed; a failure of any kind is kept as no file and later answered
        // with ENOENT.
        cached.existed = ::lstat(path.c_str(), &cached.plain) == 0
            && ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &cached.extended) == 0;
        taken.push_back(cached);
    }
    state().cached_statuses = std::move(taken);
    state().forced_statx_cached = forced_too;
}

stale_status_cache::~stale_status_cache()
{
    state().cached_statuses.clear();
    state().forced_statx_cached = false;
}

absence_cached::absence_cached(std::string path, bool listing_too)
{
    // The last part is cut out before the path is moved away. /tmp/d/key gives key; with no slash,
    // npos + 1 wraps to 0 and the whole string is taken.
    if (listing_too)
        state().unlisted = path.substr(path.find_last_of('/') + 1);
    state().cached_absent = std::move(path);
}

absence_cached::~absence_cached()
{
    state().cached_absent.clear();
    state().unlisted.clear();
}
size_t access_refused::opens() const { return state().opens; }

// file_error strikes fsync of anything but a directory, and rename_error strikes rename. Zero for
// either lets the real call run, with the event still noted.
sync_watch::sync_watch(int file_error, int rename_error)
{
    state().sync_events.clear();
    state().sync_error = file_error;
    state().rename_error = rename_error;
    state().syncs_watched = true;
}
sync_watch::~sync_watch()
{
    state().syncs_watched = false;
    state().sync_error = 0;
    state().rename_error = 0;
}
std::vector<std::string> sync_watch::events() const { return state().sync_events; }

fstat_refused::fstat_refused(int error) { state().fstat_error = error; }
fstat_refused::~fstat_refused() { state().fstat_error = 0; }

// The link exists afterwards although the caller is told otherwise, as when a network file
// server's answer is lost.
link_reply_lost::link_reply_lost(int error) { state().lost_link_error = error; }
link_reply_lost::~link_reply_lost() { state().lost_link_error = 0; }

page_watch::page_watch(bool refuse_maps)
{
    state().unmapped.clear();
    state().maps_refused = refuse_maps;
    state().pages_watched = true;
}
page_watch::~page_watch()
{
    state().pages_watched = false;
    state().maps_refused = false;
}
std::vector<std::vector<unsigned char>> page_watch::unmapped() const { return state().unmapped; }

}  // namespace kwi_test

// The names under which the C library serves the calls stood in for: on a
// 32-bit system built for large files and 64-bit times, the headers send
// each call to its 64-bit form, and a definition by the plain name would
// catch none of them.
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
#define KWI_SYS_TIME "__time64"
#define KWI_SYS_NANOSLEEP "__nanosleep64"
#define KWI_SYS_FSTAT "__fstat64_time64"
#elif defined(__USE_FILE_OFFSET64) && !defined(__OFF_T_MATCHES_OFF64_T)
#define KWI_SYS_FSTAT "fstat64"
#endif
#if defined(__USE_FILE_OFFSET64) && !defined(__OFF_T_MATCHES_OFF64_T)
#define KWI_SYS_LARGE_FILES 1
#define KWI_SYS_OPEN "open64"
#define KWI_SYS_MMAP "mmap64"
#endif
#ifndef KWI_SYS_TIME
#define KWI_SYS_TIME "time"
#define KWI_SYS_NANOSLEEP "nanosleep"
#endif
#ifndef KWI_SYS_FSTAT
#define KWI_SYS_FSTAT "fstat"
#endif
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
#define KWI_SYS_LSTAT "__lstat64_time64"
#elif defined(__USE_FILE_OFFSET64) && !defined(__OFF_T_MATCHES_OFF64_T)
#define KWI_SYS_LSTAT "lstat64"
#else
#define KWI_SYS_LSTAT "lstat"
#endif
#ifndef KWI_SYS_OPEN
#define KWI_SYS_OPEN "open"
#define KWI_SYS_MMAP "mmap"
#endif
// With _FORTIFY_SOURCE, as distributions build, an open whose flags are not
// known when compiling goes through the checking form.
#ifdef KWI_SYS_LARGE_FILES
#define KWI_SYS_OPEN_CHECKED "__open64_2"
#else
#define KWI_SYS_OPEN_CHECKED "__open_2"
#endif

namespace kwi_test {

// What the stale status cache answers for `path`, or null where it answers
// nothing.
const system_state::cached_status *cached_status_of(const char *path)
{
    // Paths are compared as text, so ./a and a are different entries. The returned pointer is good
    // until the cache is replaced or cleared.
    for (const system_state::cached_status &cached : state().cached_statuses)
        if (cached.path == path)
            return &cached;
    return nullptr;
}

// Whether an open of `path` says ENOENT, for absence_cached (errno set).
bool hidden_by_cached_absence(const char *path, int flags)
{
    // A creating open passes through and meets the file that is really there; with O_CREAT and
    // O_EXCL that gives EEXIST for a name that other opens call absent.
    if ((flags & O_CREAT) != 0 || state().cached_absent.empty() || state().cached_absent != path)
        return false;
    errno = ENOENT;
    return true;
}

// A status call answered from the stale status cache: what the name had
// then, or ENOENT for one that had no file.
template <typename status_type>
int cached_answer(const system_state::cached_status &cached, const status_type &kept, status_type *status)
{
    if (!cached.existed) {
        errno = ENOENT;
        return -1;
    }
    *status = kept;
    return 0;
}

// Serves dirent and dirent64 alike. It reads on past the hidden name, so the caller gets the entry
// after it, or null when it was the last one. The name is matched in whatever directory is being
// read.
template <typename entry>
entry *listed_entry(DIR *listing, entry *(*next)(DIR *))
{
    entry *e;
    do
        e = next(listing);
    while (e != nullptr && !state().unlisted.empty() && state().unlisted == e->d_name);
    return e;
}

}  // namespace kwi_test

extern "C" {

// Each function has a C++ name of its own and takes the C library's symbol through its label, so
// it does not clash with the header's declaration, which may itself be redirected.
time_t kwi_stand_in_time(time_t *out) __asm__(KWI_SYS_TIME);
int kwi_stand_in_nanosleep(const struct timespec *request, struct timespec *remaining)
    __asm__(KWI_SYS_NANOSLEEP);
int kwi_stand_in_open(const char *path, int flags, ...) __asm__(KWI_SYS_OPEN);
int kwi_stand_in_open_checked(const char *path, int flags) __asm__(KWI_SYS_OPEN_CHECKED);
int kwi_stand_in_fstat(int fd, struct stat *status) __asm__(KWI_SYS_FSTAT);
int kwi_stand_in_lstat(const char *path, struct stat *status) __asm__(KWI_SYS_LSTAT);
void *kwi_stand_in_mmap(void *address, size_t size, int protection, int flags, int fd,
                        off_t offset) __asm__(KWI_SYS_MMAP);

extern void *__dso_handle;

int __cxa_atexit(void (*handler)(void *), void *argument, void *dso)
{
    // A plain pointer has no destructor, so this static registers no handler and does not call
    // back into this function.
    static auto next =
        kwi_test::next_symbol<int (*)(void (*)(void *), void *, void *)>("__cxa_atexit");
    // The shared library registers with its own handle. Linked statically
    // it is part of this executable, whose handle it then uses: what a
    // watched call registers is the library's.
    const bool from_library = dso != &__dso_handle ? kwi_test::from_kwi(handler)
                                                   : kwi_test::alloc_watch::in_watched_call();
    if (from_library) {
        // The growth of the list is not the watched code's doing, so it is kept out of the
        // allocation counts.
        kwi_test::allocator_pause pause;
        kwi_test::state().library_handlers.emplace_back(handler, argument);
    }
    return next(handler, argument, dso);
}

time_t kwi_stand_in_time(time_t *out)
{
    static auto next = kwi_test::next_symbol<time_t (*)(time_t *)>(KWI_SYS_TIME);
    if (!kwi_test::state().clock_fake)
        return next(out);
    if (kwi_test::state().on_time) {
        // Once only, and not again from inside the action.
        const std::function<void()> action = std::move(kwi_test::state().on_time);
        // A moved-from function has no guaranteed state, so it is emptied explicitly.
        kwi_test::state().on_time = nullptr;
        action();
    }
    // Read after the action, which may have called set(): with 100 before and 200 set inside, the
    // caller gets 200.
    const auto now = static_cast<time_t>(kwi_test::state().now);
    if (out != nullptr)
        *out = now;
    return now;
}

int kwi_stand_in_nanosleep(const struct timespec *request, struct timespec *remaining)
{
    static auto next = kwi_test::next_symbol<int (*)(const struct timespec *, struct timespec *)>(
        KWI_SYS_NANOSLEEP);
    kwi_test::system_state &s = kwi_test::state();
    if (!s.clock_fake)
        return next(request, remaining);
    // Widened before multiplying, so a 32-bit time_t does not overflow. 1 s and 500000000 ns give
    // 1500000000.
    const uint64_t ns = static_cast<uint64_t>(request->tv_sec)
            * kwi_test::nanoseconds_per_second
        + static_cast<uint64_t>(request->tv_nsec);
    {
        kwi_test::allocator_pause pause;
        s.sleeps.push_back(ns);
    }
    // Runs before it is decided whether this sleep is interrupted, so the action can still ask for
    // that with interrupt_sleeps().
    if (s.on_sleep)
        s.on_sleep();
    if (s.interrupts > 0) {
        --s.interrupts;
        // Half is left, rounded up: 1500000000 leaves 750000000 and 5 leaves 3, so a nonzero
        // request never reports nothing left.
        const uint64_t left = ns - ns / 2;
        if (remaining != nullptr) {
            remaining->tv_sec = static_cast<time_t>(left / kwi_test::nanoseconds_per_second);
            remaining->tv_nsec = static_cast<long>(left % kwi_test::nanoseconds_per_second);
        }
        errno = EINTR;
        return -1;
    }
    return 0;
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to,
              unsigned int flags)
{
    static auto next =
        kwi_test::next_symbol<int (*)(int, const char *, int, const char *, unsigned int)>(
            "renameat2");
    kwi_test::system_state &s = kwi_test::state();
    // Removes the source and goes on, so the real call fails by itself for want of a source. When
    // the refusal below is also active, a no-replace move reports that error instead.
    if (s.vanishing_sources > 0) {
        --s.vanishing_sources;
        unlink(from);
    }
    if (s.refuse_error != 0 && (flags & RENAME_NOREPLACE) != 0) {
        ++s.refusals;
        errno = s.refuse_error;
        return -1;
    }
    const int result = next(from_dir, from, to_dir, to, flags);
    if (result == 0)
        kwi_test::age_moved_file(to);
    // With these errors a kernel or file system turns down the flag itself. EEXIST, the ordinary
    // answer for a name already taken, is not counted.
    if (result != 0 && (flags & RENAME_NOREPLACE) != 0
        && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
        ++s.real_refusals;
    return result;
}

// This form carries no mode, so creating opens come through kwi_stand_in_open, where the claim
// refusal is.
int kwi_stand_in_open_checked(const char *path, int flags)
{
    static auto next = kwi_test::next_symbol<int (*)(const char *, int)>(KWI_SYS_OPEN_CHECKED);
    if (kwi_test::hidden_by_cached_absence(path, flags))
        return -1;
    return next(path, flags);
}

int kwi_stand_in_open(const char *path, int flags, ...)
{
    static auto next = kwi_test::next_symbol<int (*)(const char *, int, ...)>(KWI_SYS_OPEN);
    mode_t mode = 0;
    // Without O_CREAT the caller may have passed no third argument, and reading one that is absent
    // is undefined.
    if ((flags & O_CREAT) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, unsigned int));
        va_end(arguments);
    }
    if (kwi_test::hidden_by_cached_absence(path, flags))
        return -1;
    const int refused = kwi_test::state().claim_error;
    const size_t length = strlen(path);
    // The length test keeps the comparison from starting before the string. job-c has length 5 and
    // is compared from index 3.
    if (refused != 0 && (flags & O_EXCL) != 0 && length >= 2
        && strcmp(path + length - 2, "-c") == 0) {
        errno = refused;
        return -1;
    }
    return next(path, flags, mode);
}

// A listing leaves out the name that absence_cached hides, in both of the
// C library's forms (where files are large on a 32-bit system, the headers
// send readdir to readdir64).
#ifndef KWI_SYS_LARGE_FILES
struct dirent *readdir(DIR *listing)
{
    static auto next = kwi_test::next_symbol<struct dirent *(*)(DIR *)>("readdir");
    return kwi_test::listed_entry(listing, next);
}
#endif

struct dirent64 *readdir64(DIR *listing)
{
    static auto next = kwi_test::next_symbol<struct dirent64 *(*)(DIR *)>("readdir64");
    return kwi_test::listed_entry(listing, next);
}

int link(const char *from, const char *to)
{
    static auto next = kwi_test::next_symbol<int (*)(const char *, const char *)>("link");
    if (kwi_test::state().link_error != 0) {
        errno = kwi_test::state().link_error;
        return -1;
    }
    const int result = next(from, to);
    // Dated before errno is set below, so that a failure to change the times cannot overwrite the
    // injected error.
    if (result == 0)
        kwi_test::age_moved_file(to);
    // Only a link that was really made is reported lost; a real failure keeps its own error.
    const int lost = kwi_test::state().lost_link_error;
    if (result == 0 && lost != 0) {
        errno = lost;
        return -1;
    }
    return result;
}

int access(const char *path, int mode)
{
    static auto next = kwi_test::next_symbol<int (*)(const char *, int)>("access");
    const int refused = kwi_test::state().access_error;
    if (refused != 0) {
        errno = refused;
        return -1;
    }
    return next(path, mode);
}

// Where the headers send fopen to fopen64, that one definition serves.
#if !defined(KWI_SYS_LARGE_FILES)
FILE *fopen(const char *path, const char *mode)
{
    static auto next = kwi_test::next_symbol<FILE *(*)(const char *, const char *)>("fopen");
    ++kwi_test::state().opens;
    return next(path, mode);
}
#endif

FILE *fopen64(const char *path, const char *mode)
{
    static auto next = kwi_test::next_symbol<FILE *(*)(const char *, const char *)>("fopen64");
    // Counted before the attempt, so failed opens are included. Both forms of fopen share the
    // counter.
    ++kwi_test::state().opens;
    return next(path, mode);
}

int fsync(int fd)
{
    static auto next = kwi_test::next_symbol<int (*)(int)>("fsync");
    kwi_test::system_state &s = kwi_test::state();
    if (!s.syncs_watched)
        return next(fd);
    char path[4096] = "";
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminator, so a byte is reserved for it; a failure returns -1 and leaves
    // the path empty.
    const ssize_t length = readlink(link.c_str(), path, sizeof path - 1);
    path[length > 0 ? length : 0] = '\0';
    struct stat status;
    // This fstat is itself stood in for, and one that fails or is refused makes the descriptor
    // count as a file.
    const bool directory = fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
    // Noted before the outcome is decided, so an fsync made to fail is in the list too.
    s.sync_events.push_back(std::string(directory ? "fsync directory " : "fsync file ") + path);
    if (!directory && s.sync_error != 0) {
        errno = s.sync_error;
        return -1;
    }
    return next(fd);
}

int kwi_stand_in_fstat(int fd, struct stat *status)
{
    static auto next = kwi_test::next_symbol<int (*)(int, struct stat *)>(KWI_SYS_FSTAT);
    if (kwi_test::state().fstat_error != 0) {
        errno = kwi_test::state().fstat_error;
        return -1;
    }
    return next(fd, status);
}

int kwi_stand_in_lstat(const char *path, struct stat *status)
{
    static auto next = kwi_test::next_symbol<int (*)(const char *, struct stat *)>(KWI_SYS_LSTAT);
    if (const auto *cached = kwi_test::cached_status_of(path))
        return kwi_test::cached_answer(*cached, cached->plain, status);
    return next(path, status);
}

int statx(int directory, const char *path, int flags, unsigned int mask, struct statx *status)
{
    static auto next =
        kwi_test::next_symbol<int (*)(int, const char *, int, unsigned int, struct statx *)>("statx");
    // AT_STATX_FORCE_SYNC asks a network file system for fresh attributes, so such a call passes
    // the cache by unless forced_statx_cached makes it stale too.
    const bool answered_from_cache =
        (flags & AT_STATX_FORCE_SYNC) == 0 || kwi_test::state().forced_statx_cached;
    // Matched by path alone: `directory` and `mask` play no part in a cached answer.
    const auto *cached = answered_from_cache ? kwi_test::cached_status_of(path) : nullptr;
    if (cached != nullptr)
        return kwi_test::cached_answer(*cached, cached->extended, status);
    return next(directory, path, flags, mask, status);
}

int rename(const char *from, const char *to)
{
    static auto next = kwi_test::next_symbol<int (*)(const char *, const char *)>("rename");
    kwi_test::system_state &s = kwi_test::state();
    // Noted before a refusal, in one list with the fsync events, which keeps the order of syncs
    // and renames.
    if (s.syncs_watched)
        s.sync_events.push_back(std::string("rename ") + from + " to " + to);
    if (s.rename_error != 0) {
        errno = s.rename_error;
        return -1;
    }
    return next(from, to);
}

void *kwi_stand_in_mmap(void *address, size_t size, int protection, int flags, int fd,
                        off_t offset)
{
    static auto next =
        kwi_test::next_symbol<void *(*)(void *, size_t, int, int, int, off_t)>(KWI_SYS_MMAP);
    // Mappings of files still go through. The failure value is MAP_FAILED, not null.
    if (kwi_test::state().maps_refused && (flags & MAP_ANONYMOUS) != 0) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return next(address, size, protection, flags, fd, offset);
}

int munmap(void *address, size_t size)
{
    static auto next = kwi_test::next_symbol<int (*)(void *, size_t)>("munmap");
    kwi_test::system_state &s = kwi_test::state();
    if (s.pages_watched) {
        // The bytes are gone after the real call, so the copy comes first. The whole range must be
        // readable at this point, and the copy's own allocation stays out of the watch.
        kwi_test::allocator_pause pause;
        s.unmapped.push_back(kwi_test::snapshot(address, size));
    }
    return next(address, size);
}

}  // extern "C"
