// SPDX-License-Identifier: MIT
#include "identity.h"

#include <errno.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_path.h"
#include "status.h"

#if defined(KWI_COVERAGE)
extern "C" void __gcov_dump(void);
#endif

namespace kwi_tool {

namespace {

// A login name wins over a number, so a user named "1000" is found before uid 1000. The result
// points to storage that the next getpw call may overwrite.
const struct passwd *find_user(const std::string &name)
{
    if (const struct passwd *entry = getpwnam(name.c_str()))
        return entry;
    char *end = nullptr;
    errno = 0;
    const unsigned long number = strtoul(name.c_str(), &end, 10);
    // Refuses text without digits or with something after them ("12a"), and numbers above
    // 4294967294: the next one, as a uid_t, is -1, which the system calls take as "leave
    // unchanged".
    if (name.empty() || *end != '\0' || errno != 0 || number > static_cast<unsigned long>(UINT32_MAX - 1))
        return nullptr;
    return getpwuid(static_cast<uid_t>(number));
}

}  // namespace

// Changes the whole process for good, so it must run before any path is resolved or file opened.
// The entry is copied into locals first, because later lookups may reuse its storage.
void become_user(const std::string &name)
{
    const struct passwd *entry = find_user(name);
    if (entry == nullptr)
        fail(status_usage, "--user: no user " + name);
    if (geteuid() != 0)
        fail(status_usage, "--user needs root: only root may act as another user");
    const std::string login = entry->pw_name;
    const std::string home = entry->pw_dir;
    const uid_t user = entry->pw_uid;
    const gid_t group = entry->pw_gid;
#if defined(KWI_COVERAGE)
    // The user may not write root's count files: this program's are written
    // now, and the rest go where the user may write.
    __gcov_dump();
    setenv("GCOV_PREFIX", ("/tmp/kwi-coverage-apart-" + std::to_string(user)).c_str(), 1);
#endif
    // The uid goes last: once it has changed, the process no longer has the right to set its
    // groups.
    if (initgroups(login.c_str(), group) != 0 || setgid(group) != 0 || setuid(user) != 0)
        fail(status_file, "--user " + name + ": cannot become the user: " + cause(errno));
    // Root's rights must be gone for good, not only for now.
    if (setuid(0) == 0 || geteuid() != user || getegid() != group)
        fail(status_file, "--user " + name + ": the switch to the user did not hold");
    // The default path may come from HOME, which until now was root's.
    setenv("HOME", home.c_str(), 1);
}

std::string describe_user(uid_t uid)
{
    if (const struct passwd *entry = getpwuid(uid))
        return std::string(entry->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

// One may follow one's own links anywhere, and another user's link only to that same user's file.
// With root running, a link of uid 1001 to a file of uid 0 is refused.
bool may_follow(uid_t link_owner, uid_t target_owner)
{
    return link_owner == geteuid() || target_owner == link_owner;
}

// True only for the home itself, not a directory below it. Both paths are resolved first, so a
// home reached through a link still matches. The outputs are set only when the result is true.
bool home_owner(const std::string &directory, uid_t *user, gid_t *group)
{
    struct stat status;
    if (stat(directory.c_str(), &status) != 0 || status.st_uid == 0)
        return false;
    const struct passwd *entry = getpwuid(status.st_uid);
    if (entry == nullptr)
        return false;
    char home[PATH_MAX];
    char here[PATH_MAX];
    if (realpath(entry->pw_dir, home) == nullptr || realpath(directory.c_str(), here) == nullptr
        || std::string(home) != here)
        return false;
    *user = entry->pw_uid;
    *group = entry->pw_gid;
    return true;
}

// An empty result means no reason was found, or that the file or directory could not be examined.
// Removing a name takes write permission on the directory, not on the file, so that is tested
// first.
std::string why_not_removable(const std::string &path)
{
    struct stat file, directory;
    const std::string dir = directory_of(path);
    if (lstat(path.c_str(), &file) != 0 || stat(dir.c_str(), &directory) != 0)
        return {};
    const uid_t me = geteuid();
    if (access(dir.c_str(), W_OK) != 0)
        return "it belongs to " + describe_user(file.st_uid) + ", and you may not write to " + dir;
    // In a sticky directory such as one of mode 1777, write permission alone is not enough.
    if ((directory.st_mode & S_ISVTX) != 0 && me != 0 && file.st_uid != me && directory.st_uid != me)
        return "it belongs to " + describe_user(file.st_uid) + ", in the sticky directory " + dir
            + ": only its owner, the directory's owner or root may remove it";
    return {};
}

}  // namespace kwi_tool
