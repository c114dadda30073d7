// SPDX-License-Identifier: MIT
// What a rewrite keeps of the file it replaces, on POSIX systems: owner,
// group, the owner's and group's mode bits, and the extended attributes.
#include <errno.h>
#include <grp.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <vector>

#include "attributes.h"
#include "files.h"
#include "identity.h"
#include "status.h"

namespace kwi_tool {

namespace {

constexpr uint32_t owner_read_write = 0600;
constexpr uint32_t owner_and_group = 0670;
constexpr uint32_t others = 0007;

// The names of the extended attributes of `path`, each ended by a NUL.
std::vector<char> attribute_names(const std::string &path)
{
    std::vector<char> names;
    for (;;) {
        const ssize_t size = listxattr(path.c_str(), nullptr, 0);
        if (size <= 0)
            return {};
        names.resize(static_cast<size_t>(size));
        const ssize_t got = listxattr(path.c_str(), names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<size_t>(got));
            return names;
        }
        if (errno != ERANGE)  // grown since: ask again
            return {};
    }
}

// Copies one attribute; the error number when it cannot be copied.
int copy_attribute(const std::string &path, const char *name, int fd)
{
    std::vector<char> value;
    for (;;) {
        const ssize_t size = getxattr(path.c_str(), name, nullptr, 0);
        if (size < 0)
            return errno;
        value.resize(static_cast<size_t>(size));
        const ssize_t got = getxattr(path.c_str(), name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<size_t>(got));
            break;
        }
        if (errno != ERANGE)
            return errno;
    }
    return fsetxattr(fd, name, value.data(), value.size(), 0) == 0 ? 0 : errno;
}

std::string octal_mode(uint32_t mode)
{
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string describe_group(os::group_id gid)
{
    if (const struct group *entry = getgrgid(gid))
        return std::string(entry->gr_name) + " (gid " + std::to_string(gid) + ")";
    return "gid " + std::to_string(gid);
}

// The owner and group could not both be kept (`error`). A group that the
// file is shared with is kept alone, or nothing changes: a service that
// reads the file through its group must not lose it.
void keep_group_share(int fd, const os::file_status &old, const std::string &name, int error)
{
    const bool other_group = old.group != getegid();
    const bool shared = other_group && (old.mode & 0070) != 0;
    if (shared && fchown(fd, static_cast<uid_t>(-1), old.group) != 0)
        fail(status_file, name + ": the file is shared with the group " + describe_group(old.group)
                              + " (mode " + octal_mode(old.mode) + "), which " + describe_user(geteuid())
                              + " cannot give a file (" + cause(errno)
                              + "); the file is unchanged: run kwi as a member of the group");
    const char *lost = old.owner == geteuid() ? "group" : other_group && !shared ? "owner and group" : "owner";
    fprintf(stderr, "kwi: %s: cannot keep the %s (%s); the new file is yours\n", name.c_str(), lost,
            strerror(error));
}

}  // namespace

uint32_t kept_mode(const os::file_status *old)
{
    return old != nullptr ? (old->mode & owner_and_group) : owner_read_write;
}

void keep_attributes(int fd, const std::string &old_path, const os::file_status &old,
                     const std::string &name)
{
    if ((old.owner != geteuid() || old.group != getegid())
        && fchown(fd, old.owner, old.group) != 0)
        keep_group_share(fd, old, name, errno);
    const std::vector<char> names = attribute_names(old_path);
    for (size_t at = 0; at < names.size(); at += strlen(names.data() + at) + 1) {
        const char *attribute = names.data() + at;
        if (const int error = copy_attribute(old_path, attribute, fd))
            fprintf(stderr, "kwi: %s: cannot keep the extended attribute %s (%s)\n", name.c_str(),
                    attribute, strerror(error));
    }
    // Last: an access control list copied above sets the group bits from
    // its mask, and the mode must end as kept_mode says, others' bits off.
    if (fchmod(fd, kept_mode(&old)) != 0)
        fail(status_file, name + ": cannot set the new file's mode: " + cause(errno));
    if ((old.mode & others) != 0)
        fprintf(stderr, "kwi: %s: others had access to the file (mode %04o); the new file "
                        "gives them none (mode %04o)\n",
                name.c_str(), static_cast<unsigned>(old.mode),
                static_cast<unsigned>(kept_mode(&old)));
}

void give_new_file_owner(int fd, const std::string &name)
{
    if (fchmod(fd, kept_mode(nullptr)) != 0)
        fail(status_file, name + ": cannot set the new file's mode: " + cause(errno));
    struct stat directory;
    const std::string dir = os::directory_of(name);
    if (geteuid() != 0 || stat(dir.c_str(), &directory) != 0 || directory.st_uid == 0)
        return;
    os::user_id user;
    os::group_id group;
    if (!home_owner(dir, &user, &group)) {
        fprintf(stderr,
                "kwi: %s: the new file belongs to root, in a directory of %s; --user NAME "
                "creates it as NAME\n",
                name.c_str(), describe_user(directory.st_uid).c_str());
        return;
    }
    if (fchown(fd, user, group) != 0)
        fprintf(stderr, "kwi: %s: cannot give the new file to %s (%s); it belongs to root\n",
                name.c_str(), describe_user(user).c_str(), strerror(errno));
}

}  // namespace kwi_tool
