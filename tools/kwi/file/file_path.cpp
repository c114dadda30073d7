// SPDX-License-Identifier: MIT
#include "file_path.h"

#include <dirent.h>
#include <errno.h>
#include <unistd.h>

#include "identity.h"
#include "status.h"

namespace kwi_tool {

namespace {

// The real path of `path`: that of the file when it exists, else that of
// its directory with its own name.
std::optional<std::string> real_path_of(const std::string &path)
{
    if (std::optional<std::string> resolved = os::real_path(path))
        return resolved;
    if (errno != ENOENT)
        return std::nullopt;
    const std::optional<std::string> directory = os::real_path(directory_of(path));
    if (!directory)
        return std::nullopt;
    return os::join_path(*directory, base_name(path));
}

// Whether two paths name one place: the same directory and the same name.
bool same_place(const std::string &one, const std::string &other)
{
    os::file_status first, second;
    return base_name(one) == base_name(other) && os::examine_path(directory_of(one), &first)
        && os::examine_path(directory_of(other), &second) && first.same_file_as(second);
}

std::optional<std::string> lock_target_of(const std::string &path)
{
    std::optional<std::string> real = real_path_of(path);
    if (!real || same_place(path, *real))
        return std::nullopt;
    return real;
}

constexpr int longest_link_chain = 40;  // the kernel's own limit

// The links of the directories on `path` (not of its last component), and
// of the directories their targets name.
void add_directory_links(const std::string &path, std::vector<link_hop> *hops, int depth)
{
    if (depth > longest_link_chain)
        return;
    const std::string separators = os::path_separators;
    for (size_t at = path.find_first_of(separators, 1); at != std::string::npos;
         at = path.find_first_of(separators, at + 1)) {
        if (separators.find(path[at - 1]) != std::string::npos)
            continue;  // "//" names no component
        for (const link_hop &hop : link_chain(path.substr(0, at))) {
            hops->push_back(hop);
            add_directory_links(hop.target, hops, depth + 1);
        }
    }
}

void refuse_links_not_to_follow(const std::string &path)
{
    for (const link_hop &hop : links_on_path(path)) {
        if (!hop.may_be_followed())
            fail(status_file, path + ": will not follow the symbolic link " + hop.link + ", which "
                                  + describe_user(hop.link_owner) + " owns, to " + hop.target
                                  + ", which " + (hop.target_exists ? "" : "would be made in a directory that ")
                                  + describe_user(hop.target_owner)
                                  + " owns: a link may lead kwi only to its owner's files");
    }
}

}  // namespace

std::vector<link_hop> link_chain(const std::string &path)
{
    std::vector<link_hop> chain;
    std::string current = path;
    for (int hops = 0; hops < longest_link_chain; ++hops) {
        os::file_status status;
        if (!os::examine_name(current, &status) || status.kind != os::file_kind::link)
            break;
        const std::optional<std::string> pointed = os::link_target(current);
        if (!pointed || pointed->empty())
            break;
        link_hop hop{current, status.owner,
                     os::is_absolute(*pointed) ? *pointed : os::join_path(directory_of(current), *pointed),
                     false, false, 0};
        os::file_status next;
        if (os::examine_name(hop.target, &next)) {
            hop.target_exists = true;
            hop.owner_known = true;
            hop.target_owner = next.owner;
        } else if (os::examine_path(directory_of(hop.target), &next)) {
            hop.owner_known = true;
            hop.target_owner = next.owner;
        }
        chain.push_back(hop);
        current = hop.target;
    }
    return chain;
}

bool link_hop::may_be_followed() const { return !owner_known || may_follow(link_owner, target_owner); }

std::vector<link_hop> links_on_path(const std::string &path)
{
    std::vector<link_hop> hops;
    add_directory_links(path, &hops, 0);
    for (const link_hop &hop : link_chain(path)) {
        hops.push_back(hop);
        add_directory_links(hop.target, &hops, 1);
    }
    return hops;
}

authority_file authority_file::resolve(const std::string &path)
{
    if (path.empty())
        fail(status_usage, "the authority file's path is empty");
    authority_file file{path, path, std::nullopt};
    // Before any file, lock companion or side file is made: a link on the
    // way, in a directory's place too, may not lead root to another's file.
    refuse_links_not_to_follow(path);
    os::file_status status;
    if (!os::examine_name(path, &status) || status.kind != os::file_kind::link) {
        file.lock_target = lock_target_of(path);
        return file;
    }
    std::optional<std::string> resolved = os::real_path(path);
    if (!resolved && errno == ENOENT) {
        // A link set up before the file was made (as dotfile managers do)
        // leads to a new file at its target, in a directory that is there.
        const std::vector<link_hop> chain = link_chain(path);
        if (!chain.empty() && !chain.back().target_exists)
            resolved = real_path_of(chain.back().target);
        if (!resolved)
            fail(status_file, path + " is a symbolic link to a file that does not exist, in a "
                                     "directory that does not exist either");
    }
    if (!resolved)
        fail(status_file, path + ": cannot follow the symbolic link: " + cause(errno));
    file.target = *resolved;
    file.lock_target = same_place(path, *resolved) ? std::nullopt : resolved;
    return file;
}

int open_examined(const std::string &path, os::file_status *status)
{
    const int fd = os::open_for_reading(path);
    if (fd < 0 || !os::examine(fd, status)) {
        const int error = errno;
        if (fd >= 0)
            close(fd);
        fail(status_file, path + ": " + cause(error));
    }
    return fd;
}

int make_unnamed_file(const std::string &directory, const std::string &what)
{
    const int fd = os::make_unnamed_file(directory);
    if (fd < 0)
        fail(status_file, directory + ": cannot make a file to hold " + what + ": " + cause(errno));
    return fd;
}

int reopen_pipe_for_reading(const std::string &path, const os::file_status &looked_at)
{
    os::file_status status;
    // Not a blocking open, which waits for a writer to come: one that came,
    // wrote and went since the first look would never be seen.
    const int fd = open_examined(path, &status);
    if (!status.same_file_as(looked_at)) {
        close(fd);
        fail(status_file, path + ": replaced while it was being opened");
    }
    if (!os::wait_for_first_writer(fd)) {
        const int error = errno;
        close(fd);
        fail(status_file, path + ": " + cause(error));
    }
    return fd;
}

bool directory_lists(const std::string &directory, const std::string &name)
{
    DIR *listing = opendir(directory.c_str());
    if (listing == nullptr)
        return false;
    bool listed = false;
    const struct dirent *entry;
    while (!listed && (entry = readdir(listing)) != nullptr)
        listed = name == entry->d_name;
    closedir(listing);
    return listed;
}

}  // namespace kwi_tool
