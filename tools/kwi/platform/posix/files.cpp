// SPDX-License-Identifier: MIT
// Files and their names on POSIX systems: descriptors that no program
// kwi starts inherits, exclusive creation, and replacement by rename.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "files.h"
#include "move_no_replace.h"

namespace kwi_tool::os {

const char path_separators[] = "/";

int read_char_unlocked(FILE *stream) { return getc_unlocked(stream); }

size_t write_unlocked(const void *bytes, size_t size, FILE *stream)
{
#if defined(__GLIBC__)
    return fwrite_unlocked(bytes, 1, size, stream);
#else
    return fwrite(bytes, 1, size, stream);
#endif
}

void lock_stream(FILE *stream) { flockfile(stream); }

void unlock_stream(FILE *stream) { funlockfile(stream); }

int open_for_reading(const std::string &path, bool wait_for_writer)
{
    return open(path.c_str(), O_RDONLY | (wait_for_writer ? 0 : O_NONBLOCK) | O_CLOEXEC | O_NOCTTY);
}

void wait_on_reads(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

bool wait_for_first_writer(int fd)
{
    // Until a writer writes or goes, a pipe without one is not yet at its
    // end; from then on it is read as any pipe, waiting for more.
    struct pollfd ready = {fd, POLLIN, 0};
    int polled;
    while ((polled = poll(&ready, 1, -1)) < 0 && errno == EINTR) {
    }
    wait_on_reads(fd);
    return polled >= 0;
}

int open_null(bool for_writing) { return open("/dev/null", (for_writing ? O_WRONLY : O_RDONLY) | O_CLOEXEC); }

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int duplicate(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

bool duplicate_onto(int from, int fd) { return dup2(from, fd) == fd; }

int64_t read_some(int fd, void *bytes, size_t size)
{
    ssize_t n;
    while ((n = read(fd, bytes, size)) < 0 && errno == EINTR) {
    }
    return n;
}

int64_t read_at(int fd, void *bytes, size_t size, uint64_t offset)
{
    ssize_t n;
    while ((n = pread(fd, bytes, size, static_cast<off_t>(offset))) < 0 && errno == EINTR) {
    }
    return n;
}

void untranslated_standard_streams() {}

int create_new_file(std::string *path, bool unique)
{
    constexpr mode_t owner_read_write = 0600;
    return unique ? mkostemp(path->data(), O_CLOEXEC)  // exclusive, mode 0600
                  : open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                         owner_read_write);
}

int make_unnamed_file(const std::string &directory)
{
    int fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string name = directory + "/.kwi-import-XXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            unlink(name.c_str());
    }
    return fd;
}

bool flush_to_disk(int fd) { return fsync(fd) == 0; }

void start_writing_back(int fd)
{
#if defined(__linux__)
    const int error = errno;
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    errno = error;
#else
    (void)fd;
#endif
}

int replace_file(const char *from, const char *to) { return rename(from, to) == 0 ? 0 : errno; }

int place_new_file(const char *from, const char *to)
{
    const int error = kwi::platform::move_no_replace(from, to);
    // A hard link made over a network though its reply was lost: the fresh
    // file, whose name is this kwi's alone, has the target's name too.
    struct stat fresh;
    struct stat target;
    if (error == EEXIST && stat(from, &fresh) == 0 && stat(to, &target) == 0
        && fresh.st_dev == target.st_dev && fresh.st_ino == target.st_ino) {
        unlink(from);
        return 0;
    }
    const bool neither_can_be_made = error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
    return neither_can_be_made ? replace_file(from, to) : error;
}

void flush_directory_of(const char *path)
{
    char directory[PATH_MAX];
    snprintf(directory, sizeof directory, "%s", path);
    char *slash = strrchr(directory, '/');
    if (slash == nullptr)
        snprintf(directory, sizeof directory, ".");
    else
        slash[slash == directory ? 1 : 0] = '\0';
    const int dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
}

bool remove_name(const char *path) { return unlink(path) == 0; }

// The C library sizes the result: an array of PATH_MAX here would take a
// page of stack of its own, which a short run pays for as it does for any
// page it touches first.
std::optional<std::string> real_path(const std::string &path)
{
    const std::unique_ptr<char, void (*)(void *)> resolved(realpath(path.c_str(), nullptr), free);
    if (!resolved)
        return std::nullopt;
    return std::string(resolved.get());
}

std::optional<std::string> link_target(const std::string &path)
{
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length < 0)
        return std::nullopt;
    return std::string(target, static_cast<size_t>(length));
}

bool is_absolute(const std::string &path) { return !path.empty() && path[0] == '/'; }

bool may_write_directory(const std::string &directory) { return access(directory.c_str(), W_OK) == 0; }

bool refresh_companion_time(const char *path)
{
    return utimensat(AT_FDCWD, path, nullptr, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace kwi_tool::os
