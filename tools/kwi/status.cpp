// SPDX-License-Identifier: MIT
#include "status.h"

#include <string.h>

namespace kwi_tool {

std::string cause(int error) { return strerror(error); }

}  // namespace kwi_tool
