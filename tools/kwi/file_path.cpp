// SPDX-License-Identifier: MIT
#include "file_path.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "identity.h"
#include "status.h"

namespace kwi_tool {

// The directory part, in a form that can be opened: "a" gives ".", "/a" gives "/" and "x/y" gives
// "x". Returning the empty text before the slash for "/a" would name no directory at all.
std::string directory_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

// The real path of `path`: that of the file when it exists, else that of
// its directory with its own name.
std::optional<std::string> real_path_of(const std::string &path)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr)
        return std::string(resolved);
    // Only ENOENT leads to the second try, which lets a file not made yet still have a real path
    // through its directory. A refused search or a loop of links gives no path.
    if (errno != ENOENT || realpath(directory_of(path).c_str(), resolved) == nullptr)
        return std::nullopt;
    const std::string directory = resolved;
    // The root directory already ends in a slash; emptying it here gives "/name" instead of
    // "//name".
    return (directory == "/" ? "" : directory) + "/" + base_name(path);
}

// Whether two paths name one place: the same directory and the same name.
bool same_place(const std::string &one, const std::string &other)
{
    // Directories are compared by device and inode, so two spellings such as "./a" and "/home/u/a"
    // count as one place when they meet in the same directory.
    struct stat first, second;
    return base_name(one) == base_name(other) && stat(directory_of(one).c_str(), &first) == 0
        && stat(directory_of(other).c_str(), &second) == 0 && first.st_dev == second.st_dev
        && first.st_ino == second.st_ino;
}

// The second path to lock, or nothing when the given path already names that place. Without the
// comparison, one file reached under two spellings would be listed for locking twice.
std::optional<std::string> lock_target_of(const std::string &path)
{
    std::optional<std::string> real = real_path_of(path);
    if (!real || same_place(path, *real))
        return std::nullopt;
    return real;
}

constexpr int longest_link_chain = 40;  // the kernel's own limit

// Checks each hop, not just the first link and the last file, since a chain may pass through links
// of several owners. A hop whose target is missing has no owner to compare and is passed over;
// resolve() then reports it when realpath() fails.
void refuse_links_not_to_follow(const std::string &path)
{
    for (const link_hop &hop : link_chain(path)) {
        if (hop.target_exists && !may_follow(hop.link_owner, hop.target_owner))
            fail(status_file, path + ": will not follow the symbolic link " + hop.link + ", which "
                                  + describe_user(hop.link_owner) + " owns, to " + hop.target
                                  + ", which " + describe_user(hop.target_owner)
                                  + " owns: a link may lead kwi only to its owner's files");
    }
}

}  // namespace

// Follows links in the last part of the path only; a directory that is itself a link adds no hop.
// The walk ends at the first name that is not a link or cannot be read, and after 40 hops, so
// links that form a loop end too.
std::vector<link_hop> link_chain(const std::string &path)
{
    std::vector<link_hop> chain;
    std::string current = path;
    for (int hops = 0; hops < longest_link_chain; ++hops) {
        struct stat status;
        if (lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            break;
        char target[PATH_MAX];
        const ssize_t length = readlink(current.c_str(), target, sizeof target - 1);
        if (length < 0)
            break;
        // readlink() writes no NUL, so the length it returns bounds the text. A relative target
        // counts from the link's own directory: "/a/b" pointing to "c" leads to "/a/c".
        const std::string pointed(target, static_cast<size_t>(length));
        link_hop hop{current, status.st_uid,
                     pointed[0] == '/' ? pointed : directory_of(current) + "/" + pointed, false, 0};
        struct stat next;
        if (lstat(hop.target.c_str(), &next) == 0) {
            hop.target_exists = true;
            hop.target_owner = next.st_uid;
        }
        chain.push_back(hop);
        current = hop.target;
    }
    return chain;
}

// A path that is no link, or that does not exist yet, is its own target. For a link the owners are
// checked before realpath() follows it, and `target` becomes the file at the end of the chain
// while the given path is kept beside it.
authority_file authority_file::resolve(const std::string &path)
{
    if (path.empty())
        fail(status_usage, "the authority file's path is empty");
    authority_file file{path, path, std::nullopt};
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
        file.lock_target = lock_target_of(path);
        return file;
    }
    refuse_links_not_to_follow(path);
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        const int error = errno;
        if (error == ENOENT)
            fail(status_file, path + " is a symbolic link to a file that does not exist");
        fail(status_file, path + ": cannot follow the symbolic link: " + cause(error));
    }
    file.target = resolved;
    file.lock_target = lock_target_of(path);
    return file;
}

// The status is taken from the open descriptor, so it describes the very file that will be read,
// even if the name leads elsewhere a moment later. The caller closes the descriptor. O_NOCTTY
// keeps a terminal given as the path from becoming the controlling one.
int open_examined(const std::string &path, int flags, struct stat *status)
{
    const int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 || fstat(fd, status) != 0) {
        // Saved first, as close() may change errno before the message is made.
        const int error = errno;
        if (fd >= 0)
            close(fd);
        fail(status_file, path + ": " + cause(error));
    }
    return fd;
}

// The file has no name once this returns, so it vanishes when the last descriptor closes, however
// the process ends. Where O_TMPFILE fails, a named file is made and unlinked at once. The caller
// owns the descriptor.
int make_unnamed_file(const std::string &directory, const std::string &what)
{
    int fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string name = directory + "/.kwi-import-XXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            unlink(name.c_str());
    }
    if (fd < 0)
        fail(status_file, directory + ": cannot make a file to hold " + what + ": " + cause(errno));
    return fd;
}

int reopen_pipe_for_reading(const std::string &path, const struct stat &looked_at)
{
    struct stat status;
    // Not a blocking open, which waits for a writer to come: one that came,
    // wrote and went since the first look would never be seen.
    const int fd = open_examined(path, O_RDONLY | O_NONBLOCK, &status);
    // The path is opened a second time here, so device and inode must match the first look.
    if (status.st_dev != looked_at.st_dev || status.st_ino != looked_at.st_ino) {
        close(fd);
        fail(status_file, path + ": replaced while it was being opened");
    }
    // Until a writer writes or goes, a pipe without one is not yet at its
    // end; from then on it is read as any pipe, waiting for more.
    struct pollfd ready = {fd, POLLIN, 0};
    // Waits without a time limit; a signal that interrupts the wait only starts it again.
    while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
    // From here on reads must block again: left non-blocking, a read from a pipe that is empty for
    // the moment would fail with EAGAIN.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace kwi_tool
