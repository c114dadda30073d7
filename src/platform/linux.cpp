// SPDX-License-Identifier: MIT
// The platform layer on Linux, with the GNU C library or musl. Beyond POSIX
// it relies on the renameat2 system call, through the C library's wrapper
// or directly where the C library has none, on statx where the C library
// has it, and on the best zeroing store the C library offers; kwi_config.h
// says which were found.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "kwi_config.h"
#include "platform.h"

#if !KWI_HAVE_RENAMEAT2 && KWI_HAVE_SYS_RENAMEAT2
#include <sys/syscall.h>
#endif

namespace kwi::platform {

namespace {

constexpr mode_t owner_read_write = 0600;
constexpr uint64_t milliseconds_per_second = 1000;
constexpr long nanoseconds_per_millisecond = 1000000;
pthread_mutex_t library_lock = PTHREAD_MUTEX_INITIALIZER;
// The kernel's flag value; musl's headers may not name it.
constexpr unsigned int rename_no_replace = 1;

// Returns 0 or the error number of the failure.
int rename_without_replacing(const char *from, const char *to)
{
#if KWI_HAVE_RENAMEAT2
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, rename_no_replace) == 0 ? 0 : errno;
#elif KWI_HAVE_SYS_RENAMEAT2
    return syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, rename_no_replace) == 0
        ? 0
        : errno;
#else
    // As the kernel answers without the call: the link fallback runs.
    (void)from;
    (void)to;
    return ENOSYS;
#endif
}

// A hard link never replaces its target either, and removing the source
// after it completes the move. An EEXIST may be a link made though its
// reply was lost: only the caller, who knows its own file, can tell.
int link_then_unlink(const char *from, const char *to)
{
    const int error = make_link(from, to);
    if (error == 0)
        unlink(from);
    return error;
}

bool refuses_no_replace(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

}  // namespace

// Under AddressSanitizer the library's own stores serve, which it checks as
// it checks the short clearing's: the C library's are not instrumented.
void secure_zero(void *bytes, size_t size)
{
#if KWI_HAVE_EXPLICIT_BZERO && !KWI_ADDRESS_SANITIZED
    explicit_bzero(bytes, size);
#elif KWI_HAVE_MEMSET_EXPLICIT && !KWI_ADDRESS_SANITIZED
    memset_explicit(bytes, 0, size);
#else
    // Stores through a volatile pointer are never removed.
    volatile unsigned char *p = static_cast<volatile unsigned char *>(bytes);
    while (size-- > 0)
        *p++ = 0;
#endif
}

bool readable(const char *path)
{
    return access(path, R_OK) == 0;
}

FILE *open_for_reading(const char *path)
{
    return fopen(path, "rbe");
}

bool try_take_library_lock()
{
    return pthread_mutex_trylock(&library_lock) == 0;
}

void release_library_lock()
{
    pthread_mutex_unlock(&library_lock);
}

size_t block_size(void *block)
{
    return malloc_usable_size(block);
}

void *map_pages(size_t size)
{
    void *pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

void unmap_pages(void *pages, size_t size)
{
    munmap(pages, size);
}

int create_exclusive(const char *path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        owner_read_write);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

int move_no_replace(const char *from, const char *to)
{
    const int error = rename_without_replacing(from, to);
    if (error == 0)
        return 0;
    // Network and some FUSE file systems refuse the flag, and old kernels
    // lack the call: fall back.
    if (!refuses_no_replace(error))
        return error;
    return link_then_unlink(from, to);
}

bool status_of_name(const char *path, name_status *status)
{
#if KWI_HAVE_STATX
    // As the file system's server has it now: a network client may answer
    // lstat from what it cached of a file that another machine has removed
    // or replaced since, and a lock judged by that would take a live one.
    struct statx fresh;
    if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_INO | STATX_CTIME,
              &fresh) == 0) {
        status->device = static_cast<uint64_t>(makedev(fresh.stx_dev_major, fresh.stx_dev_minor));
        status->file = fresh.stx_ino;
        status->change_seconds = static_cast<int64_t>(fresh.stx_ctime.tv_sec);
        status->change_nanoseconds = static_cast<int64_t>(fresh.stx_ctime.tv_nsec);
        return true;
    }
    // Older kernels, and sandboxes that filter the call, refuse it.
    if (errno != ENOSYS && errno != EINVAL && errno != EPERM && errno != EOPNOTSUPP)
        return false;
#endif
    struct stat s;
    if (lstat(path, &s) != 0)
        return false;
    status->device = static_cast<uint64_t>(s.st_dev);
    status->file = static_cast<uint64_t>(s.st_ino);
    status->change_seconds = static_cast<int64_t>(s.st_ctim.tv_sec);
    status->change_nanoseconds = static_cast<int64_t>(s.st_ctim.tv_nsec);
    return true;
}

int64_t current_time()
{
    return static_cast<int64_t>(time(nullptr));
}

int make_link(const char *from, const char *to)
{
    return link(from, to) == 0 ? 0 : errno;
}

uint64_t process_number()
{
    return static_cast<uint64_t>(getpid());
}

void refresh_times(const char *path)
{
    (void)utimensat(AT_FDCWD, path, nullptr, AT_SYMLINK_NOFOLLOW);
}

void remove_file(const char *path)
{
    unlink(path);
}

void sleep_ms(uint64_t milliseconds)
{
    struct timespec left;
    left.tv_sec = static_cast<time_t>(milliseconds / milliseconds_per_second);
    left.tv_nsec = static_cast<long>(milliseconds % milliseconds_per_second)
        * nanoseconds_per_millisecond;
    // A signal cuts the sleep short: sleep again for what is left.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void call_at_unload(void (*handler)())
{
    // Inside a shared library atexit registers with the library's own
    // handle, so the handler also runs when the library is unloaded.
    atexit(handler);
}

}  // namespace kwi::platform
