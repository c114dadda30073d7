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

}  // namespace kwi_tool::os
