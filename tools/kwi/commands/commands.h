// SPDX-License-Identifier: MIT
// The kwi commands; main.cpp's table names them, their options and usage.
#ifndef KWI_TOOLS_KWI_COMMANDS_H
#define KWI_TOOLS_KWI_COMMANDS_H

#include "options.h"

namespace kwi_tool {

int command_path(const options &o);
int command_list(const options &o);
int command_find(const options &o);
int command_add(const options &o);
int command_remove(const options &o);
int command_export(const options &o);
int command_import(const options &o);
int command_batch(const options &o);
int command_filter(const options &o);
int command_check(const options &o);
int command_lock_status(const options &o);
int command_unlock(const options &o);

}  // namespace kwi_tool

#endif
