// SPDX-License-Identifier: MIT
// Whose rights kwi uses on POSIX systems, and whose links it follows.
#include <errno.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "identity.h"
#include "status.h"

#if defined(KWI_COVERAGE)
extern "C" void __gcov_dump(void);
#endif

namespace kwi_tool {

os::user_id os::current_user() { return geteuid(); }

namespace {

const struct passwd *find_user(const std::string &name)
{
    if (const struct passwd *entry = getpwnam(name.c_str()))
        return entry;
    char *end = nullptr;
    errno = 0;
    const unsigned long number = strtoul(name.c_str(), &end, 10);
    if (name.empty() || *end != '\0' || errno != 0 || number > static_cast<unsigned long>(UINT32_MAX - 1))
        return nullptr;
    return getpwuid(static_cast<uid_t>(number));
}

}  // namespace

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
    if (initgroups(login.c_str(), group) != 0 || setgid(group) != 0 || setuid(user) != 0)
        fail(status_file, "--user " + name + ": cannot become the user: " + cause(errno));
    // Root's rights must be gone for good, not only for now (unless the
    // user is root).
    if ((user != 0 && setuid(0) == 0) || geteuid() != user || getegid() != group)
        fail(status_file, "--user " + name + ": the switch to the user did not hold");
    // The user's own kwi: the default file is in the user's home, not the
    // one that root's environment names.
    setenv("HOME", home.c_str(), 1);
    unsetenv("KWIAUTHORITY");
}

std::string describe_user(os::user_id uid)
{
    if (const struct passwd *entry = getpwuid(uid))
        return std::string(entry->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

bool may_follow(os::user_id link_owner, os::user_id target_owner)
{
    // Root's own links are the system's layout (a home moved elsewhere, a
    // merged /usr): only another user's link can mislead.
    return link_owner == geteuid() || link_owner == 0 || target_owner == link_owner;
}

bool home_owner(const std::string &directory, os::user_id *user, os::group_id *group)
{
    struct stat status;
    if (stat(directory.c_str(), &status) != 0 || status.st_uid == 0)
        return false;
    const struct passwd *entry = getpwuid(status.st_uid);
    if (entry == nullptr)
        return false;
    char home[PATH_MAX];
    char here[PATH_MAX];
    if (realpath(entry->pw_dir, home) == nullptr || realpath(directory.c_str(), here) == nullptr)
        return false;
    // The home itself, or a directory of the user's below it (~/.config/kwi).
    const std::string home_path = home;
    const std::string here_path = here;
    if (here_path != home_path && here_path.rfind(home_path == "/" ? "/" : home_path + "/", 0) != 0)
        return false;
    *user = entry->pw_uid;
    *group = entry->pw_gid;
    return true;
}

std::optional<std::string> foreign_owner(const std::string &target, const os::file_status &status)
{
    os::user_id owner = geteuid();
    os::group_id group;
    if (owner == 0)
        home_owner(os::directory_of(target), &owner, &group);
    if (status.owner == owner)
        return std::nullopt;
    return "the file belongs to " + describe_user(status.owner) + ", not to " + describe_user(owner);
}

std::string why_not_removable(const std::string &path)
{
    struct stat file, directory;
    const std::string dir = os::directory_of(path);
    if (lstat(path.c_str(), &file) != 0 || stat(dir.c_str(), &directory) != 0)
        return {};
    const uid_t me = geteuid();
    if (access(dir.c_str(), W_OK) != 0)
        return "it belongs to " + describe_user(file.st_uid) + ", and you may not write to " + dir;
    if ((directory.st_mode & S_ISVTX) != 0 && me != 0 && file.st_uid != me && directory.st_uid != me)
        return "it belongs to " + describe_user(file.st_uid) + ", in the sticky directory " + dir
            + ": only its owner, the directory's owner or root may remove it";
    return {};
}

}  // namespace kwi_tool
