// SPDX-License-Identifier: MIT
// The authority file's path, as the lookups form it for themselves.
#ifndef KWI_SRC_FILE_NAME_H
#define KWI_SRC_FILE_NAME_H

namespace kwi::detail {

// The path KwiFileName gives, formed by the same rules into a block of the
// caller's own (free it), so that no other thread's call can change or
// free it meanwhile; null when there is none or the allocation fails.
char *copy_file_name();

}  // namespace kwi::detail

#endif
