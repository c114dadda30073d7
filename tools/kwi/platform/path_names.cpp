// SPDX-License-Identifier: MIT
// The parts of a path, by the separators of the system kwi runs on.
#include "files.h"

namespace kwi_tool::os {

std::string directory_of(const std::string &path)
{
    const size_t slash = path.find_last_of(path_separators);
    if (slash == std::string::npos)
        return ".";
    // The root keeps its separator, a drive's ("C:\\") too.
    if (slash == 0 || path[slash - 1] == ':')
        return path.substr(0, slash + 1);
    return path.substr(0, slash);
}

std::string base_name(const std::string &path)
{
    const size_t slash = path.find_last_of(path_separators);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join_path(const std::string &directory, const std::string &name)
{
    const size_t last = directory.find_last_of(path_separators);
    // One that ends in its separator (the root, "C:\\") takes no other.
    if (last != std::string::npos && last + 1 == directory.size())
        return directory + name;
    const char separator = last == std::string::npos ? '/' : directory[last];
    return directory + separator + name;
}

}  // namespace kwi_tool::os
