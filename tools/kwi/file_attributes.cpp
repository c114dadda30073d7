// SPDX-License-Identifier: MIT
#include "file_attributes.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <vector>

#include "file_path.h"
#include "identity.h"
#include "status.h"

namespace kwi_tool {

namespace {

// These masks split a mode into what a new file starts with, what is carried over from an old one,
// and what is only reported. owner_and_group drops the owner's execute bit, the set-id bits and
// everything for others: 0755 & 0670 is 0650, and 0644 becomes 0640.
constexpr mode_t owner_read_write = 0600;
constexpr mode_t owner_and_group = 0670;
constexpr mode_t others = 0007;

// The names of the extended attributes of `path`, each ended by a NUL.
std::vector<char> attribute_names(const std::string &path)
{
    std::vector<char> names;
    // The list can change between the call that asks its size and the one that reads it. ERANGE
    // means it outgrew the buffer, so both calls are made again. No attributes and any other error
    // both end in an empty list, so the caller copies nothing and prints no warning.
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

}  // namespace

mode_t kept_mode(const struct stat *old)
{
    return old != nullptr ? (old->st_mode & owner_and_group) : owner_read_write;
}

// A lost owner or attribute is only warned about, but a mode that cannot be set ends through
// fail(). The owner is changed first because a change of owner can drop file capabilities, which
// are themselves among the extended attributes copied next.
void keep_attributes(int fd, const std::string &old_path, const struct stat &old,
                     const std::string &name)
{
    if ((old.st_uid != geteuid() || old.st_gid != getegid())
        && fchown(fd, old.st_uid, old.st_gid) != 0)
        fprintf(stderr, "kwi: %s: cannot keep the owner and group (%s); the new file is yours\n",
                name.c_str(), strerror(errno));
    const std::vector<char> names = attribute_names(old_path);
    // The names lie end to end, each with its NUL: for "user.a" and "user.b" the loop stops at
    // offsets 0 and 7 and ends at 14, the size of the list.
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
    // By now the mode is already cut down, so this only tells the user, for example, that 0644 has
    // become 0640.
    if ((old.st_mode & others) != 0)
        fprintf(stderr, "kwi: %s: others had access to the file (mode %04o); the new file "
                        "gives them none (mode %04o)\n",
                name.c_str(), static_cast<unsigned>(old.st_mode & 07777),
                static_cast<unsigned>(kept_mode(&old)));
}

// Does something only for root in a directory that another user owns. When that directory is
// exactly the owner's home, the file goes to that user; in any other it stays root's and a hint
// names --user. A failed change of owner is a warning, not an error.
void give_new_file_owner(int fd, const std::string &name)
{
    struct stat directory;
    if (geteuid() != 0 || stat(directory_of(name).c_str(), &directory) != 0
        || directory.st_uid == 0)
        return;
    uid_t user;
    gid_t group;
    if (!home_owner(directory_of(name), &user, &group)) {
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
