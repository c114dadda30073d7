// SPDX-License-Identifier: MIT
#include "file_path.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "status.h"

namespace kwi_tool {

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

authority_file authority_file::resolve(const std::string &path)
{
    if (path.empty())
        fail(status_usage, "the authority file's path is empty");
    authority_file file{path, path};
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
        return file;
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        const int error = errno;
        if (error == ENOENT)
            fail(status_file, path + " is a symbolic link to a file that does not exist");
        fail(status_file, path + ": cannot follow the symbolic link: " + cause(error));
    }
    file.target = resolved;
    return file;
}

}  // namespace kwi_tool
