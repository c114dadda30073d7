// SPDX-License-Identifier: MIT
// identity.h - whose rights kwi uses, and whose files it may follow.
//
// An administrator runs kwi as root on users' files. Root may write any
// file, so a user could point a symbolic link of theirs at a file they may
// not write and let root replace it. kwi therefore follows a symbolic link
// that is not its own only when the link's target belongs to the link's
// owner, the rule the kernel applies to links in sticky directories.
// `--user NAME` goes further: it runs the whole command as NAME.
//
// These are kwi's own rules, in the terms of each system; a broken one
// throws the command's error (status.h), which is all they know of kwi.
#ifndef KWI_TOOLS_KWI_PLATFORM_IDENTITY_H
#define KWI_TOOLS_KWI_PLATFORM_IDENTITY_H

#include <optional>
#include <string>

#include "file_status.h"

namespace kwi_tool {

namespace os {

// The user this process acts as.
user_id current_user();

}  // namespace os

// Becomes the user NAME (a login name or a number): the supplementary
// groups, then the group, then the user, before any file is touched, and
// HOME becomes the user's home. Throws status 2 when NAME is unknown or
// kwi is not root, status 3 when a step fails.
void become_user(const std::string &name);

// "alice (uid 1001)", or "uid 1001" for a number with no name.
std::string describe_user(os::user_id uid);

// Whether this process may follow a symbolic link owned by `link_owner` to
// a file owned by `target_owner`: its own links and root's always,
// another's only to a file of that link's owner.
bool may_follow(os::user_id link_owner, os::user_id target_owner);

// The user whose home `directory` is or lies in (a directory of theirs
// below it, such as ~/.config/kwi), when that user is not root, with that
// user's own group.
bool home_owner(const std::string &directory, os::user_id *user, os::group_id *group);

// When the file `target` (whose status is `status`) belongs to someone
// other than whom it should, "the file belongs to X, not to Y": the one
// running kwi, or, for root, the user whose home holds it.
std::optional<std::string> foreign_owner(const std::string &target, const os::file_status &status);

// Why this process cannot remove the file at `path` (another user's file in
// a sticky directory, a directory it may not write to), naming the file's
// owner; empty when nothing stands in the way.
std::string why_not_removable(const std::string &path);

}  // namespace kwi_tool

#endif
