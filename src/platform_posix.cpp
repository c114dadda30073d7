// The platform layer on Linux and other POSIX systems.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform.h"

namespace kwi::platform {

namespace {

constexpr mode_t owner_read_write = 0600;
constexpr uint64_t milliseconds_per_second = 1000;
constexpr long nanoseconds_per_millisecond = 1000000;

bool same_file(const char *a, const char *b)
{
    struct stat sa;
    struct stat sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev
        && sa.st_ino == sb.st_ino;
}

// A hard link never replaces its target either, and removing the source
// after it completes the move.
int link_then_unlink(const char *from, const char *to)
{
    if (link(from, to) != 0) {
        const int error = errno;
        // Over a network the link may have been made though its reply was
        // lost; a cached link count can't tell, the identity of the file can.
        if (error == ENOENT || !same_file(from, to))
            return error;
    }
    unlink(from);
    return 0;
}

bool refuses_no_replace(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

}  // namespace

void secure_zero(void *bytes, size_t size)
{
    explicit_bzero(bytes, size);
}

bool readable(const char *path)
{
    return access(path, R_OK) == 0;
}

FILE *open_for_reading(const char *path)
{
    return fopen(path, "rbe");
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
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    const int error = errno;
    // Network and some FUSE file systems refuse the flag: fall back.
    if (!refuses_no_replace(error))
        return error;
    return link_then_unlink(from, to);
}

bool file_ctime(const char *path, int64_t *seconds)
{
    struct stat status;
    if (stat(path, &status) != 0)
        return false;
    *seconds = static_cast<int64_t>(status.st_ctime);
    return true;
}

int64_t current_time()
{
    return static_cast<int64_t>(time(nullptr));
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
