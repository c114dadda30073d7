// SPDX-License-Identifier: MIT
// file_status.h - what kwi looks at in a file: its kind, identity, size,
// owner, mode and times, on every system in the same terms.
#ifndef KWI_TOOLS_KWI_PLATFORM_FILE_STATUS_H
#define KWI_TOOLS_KWI_PLATFORM_FILE_STATUS_H

#include <stdint.h>

#include <string>

namespace kwi_tool::os {

using user_id = uint32_t;
using group_id = uint32_t;

enum class file_kind { regular, directory, fifo, device, socket, link, other };

// What kwi looks at in a file. On Windows, where rights are a security
// descriptor, `mode` says what it grants in the bits of a POSIX mode: the
// owner's 0600, and 0044 or 0022 when anyone else may read or write.
struct file_status {
    file_kind kind = file_kind::other;
    uint64_t device = 0;
    uint64_t file = 0;  // with `device`, which file it is
    uint64_t size = 0;
    uint64_t links = 1;
    user_id owner = 0;
    group_id group = 0;
    uint32_t mode = 0;  // the permission bits, 07777
    int64_t change_seconds = 0;  // status change; creation on Windows
    int64_t modify_seconds = 0;
    int64_t modify_nanoseconds = 0;

    bool same_file_as(const file_status &other) const
    {
        return device == other.device && file == other.file;
    }
};

constexpr uint32_t sticky_bit = 01000;

// Examines the file open on `fd`. With `revalidate`, a network file
// system's client asks its server for the size first, where it can.
bool examine(int fd, file_status *status, bool revalidate = false);
// Examines the name itself: a symbolic link is described, not followed.
// The C string form allocates nothing, for an interrupt's clean-up; with
// `fresh`, the status is the file system's server's now, not what a network
// client cached (Windows asks the server for every name anyway). The
// lock's companions are judged so: by a cached status, a companion that
// another machine has removed and made again would look as old as the
// dead one, and the live one would go.
bool examine_name(const std::string &path, file_status *status);
bool examine_name(const char *path, file_status *status, bool fresh = false);
// Examines what `path` leads to.
bool examine_path(const std::string &path, file_status *status);

}  // namespace kwi_tool::os

#endif
