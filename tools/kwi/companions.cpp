// SPDX-License-Identifier: MIT
#include "companions.h"

#include <sys/stat.h>
#include <time.h>

#include "output.h"
#include "status.h"

namespace kwi_tool {

// Describes a lock's companion files from the file system alone. companions_of turns a path into
// the two names, look_at examines one of them, and companion_json prints the result, leaving out
// kind and age when the file is absent.
companion look_at(const char *name)
{
    companion c;
    c.name = name;
    struct stat status;
    if (lstat(name, &status) != 0)
        return c;
    c.present = true;
    c.age = static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(status.st_ctime);
    if (!S_ISLNK(status.st_mode)) {
        c.kind = "file";
    } else {
        // lstat described the link itself; stat follows it, so its failure marks the link as
        // dangling.
        struct stat target;
        c.kind = stat(name, &target) == 0 ? "symbolic link" : "dangling symbolic link";
    }
    return c;
}

kwi::lock::companion_names companions_of(const std::string &path)
{
    kwi::lock::companion_names names;
    if (!kwi::lock::name_companions(path.c_str(), &names))
        fail(status_file, path + ": the path is too long for a lock (1022 characters at most)");
    return names;
}

std::string companion_json(const companion &c)
{
    if (!c.present)
        return "{\"path\":" + json_path(c.name) + ",\"present\":false}";
    return "{\"path\":" + json_path(c.name) + ",\"present\":true,\"kind\":" + json_string(c.kind)
        + ",\"age_seconds\":" + std::to_string(c.age) + "}";
}

}  // namespace kwi_tool
