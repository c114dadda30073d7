// SPDX-License-Identifier: MIT
// attributes.h - what a rewrite keeps of the file it replaces.
//
// The owner and group; the owner's and the group's mode bits as they were
// (a group share such as 0640 is deliberate); never a bit for others, since
// a file others may read leaks every secret; and the extended attributes,
// access control lists among them, so that a service account that reads
// the file through an ACL still can. What cannot be kept is said on
// standard error and the rewrite goes on, but for a group the file is
// shared with: losing it would shut out whoever reads the file through it,
// so the rewrite is refused instead.
#ifndef KWI_TOOLS_KWI_PLATFORM_ATTRIBUTES_H
#define KWI_TOOLS_KWI_PLATFORM_ATTRIBUTES_H

#include <string>

#include "file_status.h"

namespace kwi_tool {

// The mode a rewrite gives the new file: the old file's owner and group
// bits, nothing for others; 0600 for a new file.
uint32_t kept_mode(const os::file_status *old);

// Gives the new file `fd` the owner, group, extended attributes and mode
// of `old_path` (whose status is `old`). Throws status 3 when the mode
// cannot be set, and when a group the file is shared with cannot be kept;
// `name` is the file as messages call it.
void keep_attributes(int fd, const std::string &old_path, const os::file_status &old,
                     const std::string &name);

// A new file made by root belongs to the owner of its directory when that
// is a user's home or lies in it (identity.h's home_owner); in another
// user's directory it stays root's, and kwi says so.
void give_new_file_owner(int fd, const std::string &name);

}  // namespace kwi_tool

#endif
