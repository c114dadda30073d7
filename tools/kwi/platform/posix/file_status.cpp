// SPDX-License-Identifier: MIT
// What a file is, on POSIX systems: stat's answer in kwi's own terms.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "file_status.h"

namespace kwi_tool::os {

namespace {

file_kind kind_of(mode_t mode)
{
    if (S_ISREG(mode))
        return file_kind::regular;
    if (S_ISDIR(mode))
        return file_kind::directory;
    if (S_ISFIFO(mode))
        return file_kind::fifo;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return file_kind::device;
    if (S_ISSOCK(mode))
        return file_kind::socket;
    if (S_ISLNK(mode))
        return file_kind::link;
    return file_kind::other;
}

void describe(const struct stat &from, file_status *status)
{
    status->kind = kind_of(from.st_mode);
    status->device = static_cast<uint64_t>(from.st_dev);
    status->file = static_cast<uint64_t>(from.st_ino);
    status->size = from.st_size > 0 ? static_cast<uint64_t>(from.st_size) : 0;
    status->links = static_cast<uint64_t>(from.st_nlink);
    status->owner = from.st_uid;
    status->group = from.st_gid;
    status->mode = static_cast<uint32_t>(from.st_mode & 07777);
    status->change_seconds = static_cast<int64_t>(from.st_ctime);
    status->modify_seconds = static_cast<int64_t>(from.st_mtim.tv_sec);
    status->modify_nanoseconds = static_cast<int64_t>(from.st_mtim.tv_nsec);
}

#if defined(AT_STATX_FORCE_SYNC) && defined(STATX_BASIC_STATS)
void describe(const struct statx &from, file_status *status)
{
    status->kind = kind_of(from.stx_mode);
    status->device = static_cast<uint64_t>(makedev(from.stx_dev_major, from.stx_dev_minor));
    status->file = static_cast<uint64_t>(from.stx_ino);
    status->size = static_cast<uint64_t>(from.stx_size);
    status->links = static_cast<uint64_t>(from.stx_nlink);
    status->owner = from.stx_uid;
    status->group = from.stx_gid;
    status->mode = static_cast<uint32_t>(from.stx_mode & 07777);
    status->change_seconds = static_cast<int64_t>(from.stx_ctime.tv_sec);
    status->modify_seconds = static_cast<int64_t>(from.stx_mtime.tv_sec);
    status->modify_nanoseconds = static_cast<int64_t>(from.stx_mtime.tv_nsec);
}
#endif

// The status that a stat call's `result` says it found, described.
bool described(int result, const struct stat &found, file_status *status)
{
    if (result != 0)
        return false;
    describe(found, status);
    return true;
}

}  // namespace

bool examine(int fd, file_status *status, bool revalidate)
{
    // On shared storage a client may keep a file's old size in its cache,
    // and reads then end at that size: entries another machine added are
    // never seen, and a rewrite would drop them. A forced revalidation asks
    // the server first, where the system offers one.
#if defined(AT_STATX_FORCE_SYNC) && defined(STATX_SIZE)
    if (revalidate) {
        struct statx fresh;
        (void)statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE | STATX_MTIME, &fresh);
    }
#else
    (void)revalidate;
#endif
    struct stat found;
    return described(fstat(fd, &found), found, status);
}

bool examine_name(const char *path, file_status *status, bool fresh)
{
#if defined(AT_STATX_FORCE_SYNC) && defined(STATX_BASIC_STATS)
    struct statx found_now;
    if (fresh && statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS,
                       &found_now) == 0) {
        describe(found_now, status);
        return true;
    }
    // Older kernels, and sandboxes that filter the call, refuse it.
    if (fresh && errno != ENOSYS && errno != EINVAL && errno != EPERM && errno != EOPNOTSUPP)
        return false;
#else
    (void)fresh;
#endif
    struct stat found;
    return described(lstat(path, &found), found, status);
}

bool examine_name(const std::string &path, file_status *status) { return examine_name(path.c_str(), status); }

bool examine_path(const std::string &path, file_status *status)
{
    struct stat found;
    return described(stat(path.c_str(), &found), found, status);
}

}  // namespace kwi_tool::os
