// SPDX-License-Identifier: MIT
// damage.h - what lies past the last whole entry of a damaged file.
//
// The entries of a file end where the bytes left do not form a whole entry.
// That may be a cut tail, or damage in the middle with whole entries after
// it. kwi does not guess which entry the damage belongs to; it looks for
// the longest run of whole entries past it that ends exactly at the end of
// the file, and names where it starts. Before a rewrite drops those bytes
// (--force), they are copied to a side file beside the authority file, so
// that nothing whole is ever lost.
#ifndef KWI_TOOLS_KWI_DAMAGE_H
#define KWI_TOOLS_KWI_DAMAGE_H

#include <stdint.h>

#include <optional>
#include <string>

#include "file_path.h"
#include "file_status.h"
#include "secret.h"

namespace kwi_tool {

struct entries_after_damage {
    uint64_t offset;   // where they start, in the file
    uint64_t entries;  // how many run from there to the end
};

// The longest run of whole entries (the earliest of equal ones) that starts
// past the first byte of `unread` (the bytes from `offset` on) and ends
// exactly at its end; none when `unread` is over 16 MiB.
std::optional<entries_after_damage> find_entries_after_damage(const secret_bytes &unread,
                                                              uint64_t offset);

// A sentence on the damage: "the N bytes from offset O on are not a whole
// entry", and, when whole entries follow, that it lies in the middle and
// how many follow from where.
std::string describe_damage(uint64_t offset, uint64_t bytes,
                            const std::optional<entries_after_damage> &after);

// The bytes of `path` from `offset` to its end, read again from the file
// whose status is `expected` (status 3 when it is another by now).
secret_bytes read_unread_bytes(const std::string &path, const os::file_status &expected,
                               uint64_t offset);

// Copies `unread` to a new side file beside `file`'s target,
// "<target>.kwi-dropped-XXXXXX", mode 0600, flushed and synced. Returns its
// path. Throws status 3.
std::string keep_dropped_bytes(const authority_file &file, const secret_bytes &unread);

}  // namespace kwi_tool

#endif
