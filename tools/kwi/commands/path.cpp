// SPDX-License-Identifier: MIT
// path: the file kwi works on, as the options and the environment name it.
#include "commands.h"

#include <stdio.h>

#include "command_support.h"
#include "output.h"
#include "status.h"

namespace kwi_tool {

int command_path(const options &o)
{
    expect_arguments(o, 0, 0);
    const std::string path = path_of(o);
    if (o.json) {
        json_printer report;
        report.raw("path", json_path(path));
        report.end();
    } else {
        printf("%s\n", path.c_str());
    }
    return status_ok;
}

}  // namespace kwi_tool
