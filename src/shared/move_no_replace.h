// SPDX-License-Identifier: MIT
// The move that never replaces a file: the lock's claim becomes the lock
// file by it, and the kwi command puts a new authority file in place by it.
#ifndef KWI_SRC_SHARED_MOVE_NO_REPLACE_H
#define KWI_SRC_SHARED_MOVE_NO_REPLACE_H

namespace kwi::platform {

// Moves `from` to `to` atomically, never replacing an existing `to`.
// Returns 0, EEXIST when `to` exists, ENOENT when `from` is missing, or
// another error number, which errno then holds too. After success `from`
// no longer exists. Where the move is made by a hard link (a file system
// that refuses the rename's flag), a link made over a network whose reply
// was lost comes back as EEXIST, `to` then naming the file of `from`: only
// a caller that knows its own file can tell that from a busy name.
int move_no_replace(const char *from, const char *to);

}  // namespace kwi::platform

#endif
