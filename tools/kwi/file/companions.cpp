// SPDX-License-Identifier: MIT
#include "companions.h"

#include <time.h>

#include "file_status.h"
#include "output.h"
#include "status.h"

namespace kwi_tool {

// When the name cannot be examined, the result keeps its defaults: present false, kind empty, age
// 0. Check present before using the other two.
companion look_at(const char *name)
{
    companion c;
    c.name = name;
    os::file_status status;
    if (!os::examine_name(name, &status, true))
        return c;
    c.present = true;
    // Wall clock minus change time, so the age goes negative if the clock was set back: changed at
    // 1000, now 940, gives -60.
    c.age = static_cast<int64_t>(time(nullptr)) - status.change_seconds;
    if (status.kind != os::file_kind::link) {
        // Anything that is not a link lands here, even a directory.
        c.kind = "file";
    } else {
        os::file_status target;
        // The second look goes by path; if it fails, the link counts as dangling.
        c.kind = os::examine_path(name, &target) ? "symbolic link" : "dangling symbolic link";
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
