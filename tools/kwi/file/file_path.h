// SPDX-License-Identifier: MIT
// file_path.h - names of the authority file: the path as given, the file
// a rewrite replaces, and the pieces of a path.
#ifndef KWI_TOOLS_KWI_FILE_PATH_H
#define KWI_TOOLS_KWI_FILE_PATH_H

#include <optional>
#include <string>
#include <vector>

#include "files.h"

namespace kwi_tool {

// The authority file's path as given (the lock lies beside it, as for every
// other program that locks it) and the file a rewrite replaces: the same
// path, or the final target of a symbolic link.
struct authority_file {
    std::string given;
    std::string target;
    // Where the lock of the file itself lies, when the path as given leads
    // elsewhere through symbolic links (of the file or of a directory): its
    // real path, locked after the path as given.
    std::optional<std::string> lock_target;

    // Refuses an empty path (status 2), a link that identity.h's rule does
    // not let this process follow, and a dangling symbolic link whose target
    // has no directory to be made in (status 3). A dangling link that may be
    // followed leads to a new file at its target.
    static authority_file resolve(const std::string &path);
};

// A symbolic link on the way to the file, with its owner, where it points,
// and that target's owner (when it exists).
struct link_hop {
    std::string link;
    os::user_id link_owner;
    std::string target;
    bool target_exists;
    // The target's owner; for a target not made yet, the owner of the
    // directory it would be made in.
    bool owner_known;
    os::user_id target_owner;
    // Whether this process may follow the link: identity.h's rule.
    bool may_be_followed() const;
};
std::vector<link_hop> link_chain(const std::string &path);
// Every symbolic link that opening `path` passes through: those of its
// directories, and of the places they lead to, from the first component
// on; then the chain of its own name.
std::vector<link_hop> links_on_path(const std::string &path);

// The pieces of a path are the system's syntax (files.h).
using os::base_name;
using os::directory_of;

// Opens `path` for reading, without waiting for a FIFO's writer, and
// examines what it opened into `status`; fails naming the cause.
int open_examined(const std::string &path, os::file_status *status);

// Whether a listing of `directory`, read now, holds `name`.
bool directory_lists(const std::string &directory, const std::string &name);

// A file of no name in `directory`, mode 0600 (or one removed at once where
// the file system cannot make such a file), open for reading and writing:
// nothing of it is left behind. Throws status 3, naming `what` it holds.
int make_unnamed_file(const std::string &directory, const std::string &what);

// A named pipe opened without waiting has no writer yet, and reads as empty
// at once: it is opened again, must still be the pipe first looked at
// (`looked_at`), and is returned once its first writer has written or
// gone, blocking from then on. Throws status 3.
int reopen_pipe_for_reading(const std::string &path, const os::file_status &looked_at);

}  // namespace kwi_tool

#endif
