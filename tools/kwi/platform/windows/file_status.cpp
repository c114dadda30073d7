// SPDX-License-Identifier: MIT
// What a file is, on Windows: its handle's information, and what its
// security descriptor grants others in the bits of a POSIX mode.
#include "system_headers.h"

#include <aclapi.h>

#include <errno.h>

#include "file_status.h"
#include "win32_support.h"

namespace kwi_tool::os {

using namespace windows;

namespace {

constexpr int64_t ticks_per_second = 10000000;  // of 100 ns
// The 134774 days from 1601-01-01 to 1970-01-01, times 86400 seconds, times ticks_per_second.
constexpr int64_t ticks_from_1601_to_epoch = 116444736000000000;

// Splits a FILETIME into whole seconds since 1970, returned, and a remainder from 0 to 999999900
// ns. The remainder is dropped when `nanoseconds` is null.
int64_t seconds_of(const FILETIME &time, int64_t *nanoseconds)
{
    const int64_t ticks = static_cast<int64_t>(
        (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    const int64_t since_epoch = ticks - ticks_from_1601_to_epoch;
    int64_t seconds = since_epoch / ticks_per_second;
    int64_t rest = since_epoch % ticks_per_second;
    // Division truncates toward zero, so a time before 1970 can leave a negative remainder. One
    // tick before the epoch gives 0 and -1 here, and becomes -1 second and 9999999 ticks, or
    // 999999900 ns.
    if (rest < 0) {
        seconds -= 1;
        rest += ticks_per_second;
    }
    if (nanoseconds != nullptr)
        *nanoseconds = rest * 100;
    return seconds;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type)
{
    return IsWellKnownSid(sid, type) != 0;
}

// What a security descriptor grants anyone but the owner, the system and
// the administrators, in the bits of a POSIX mode.
uint32_t others_rights(PSID owner, PACL dacl, bool has_dacl)
{
    // An access list has no single group class, so a grant to anyone else sets the group and other
    // bits together. Execute is not reported.
    constexpr uint32_t read_bits = 0044;
    constexpr uint32_t write_bits = 0022;
    if (!has_dacl || dacl == nullptr)  // no list: everyone may do anything
        return read_bits | write_bits;
    uint32_t mode = 0;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            continue;
        const auto *header = static_cast<ACE_HEADER *>(ace);
        // An inherit-only entry acts on children, not on this object. Deny entries are passed over
        // too: bits are only added, so the result can show more than the system would grant.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0)
            continue;
        const auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
        // The SID lies inside the entry and begins at SidStart; it lives only as long as the list
        // does.
        PSID sid = const_cast<DWORD *>(&allowed->SidStart);
        if ((owner != nullptr && EqualSid(sid, owner)) || is_well_known(sid, WinLocalSystemSid)
            || is_well_known(sid, WinBuiltinAdministratorsSid) || is_well_known(sid, WinCreatorOwnerSid))
            continue;
        const ACCESS_MASK mask = allowed->Mask;
        // Generic rights are tested beside the specific ones, since an entry may hold either form.
        // FILE_READ_DATA alone gives 0044, which describe turns into 0644.
        if ((mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0)
            mode |= read_bits;
        if ((mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) != 0)
            mode |= write_bits;
    }
    return mode;
}

bool describe(HANDLE handle, file_status *status)
{
    const DWORD type = GetFileType(handle);
    // Pipes and character devices are answered before the file queries below, with the other
    // fields reset to their defaults.
    if (type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR) {
        *status = file_status();
        status->kind = type == FILE_TYPE_PIPE ? file_kind::fifo : file_kind::device;
        status->mode = 0600;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info))
        return failed_with_last_error();
    // The reparse test comes first because a junction carries the directory attribute as well.
    status->kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? file_kind::link
        : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0             ? file_kind::directory
                                                                              : file_kind::regular;
    status->device = info.dwVolumeSerialNumber;
    status->file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    status->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    status->links = info.nNumberOfLinks;
    // This is the creation time, not a POSIX change time: ordinary writes leave it alone, while
    // refresh_companion_time in files.cpp sets it.
    status->change_seconds = seconds_of(info.ftCreationTime, nullptr);
    status->modify_seconds = seconds_of(info.ftLastWriteTime, &status->modify_nanoseconds);
    status->group = 0;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Owner read and write are assumed, not looked up. Both values stand if the descriptor cannot
    // be read, and the call still succeeds.
    status->mode = 0600;
    status->owner = 0;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr, &descriptor)
        == ERROR_SUCCESS) {
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        // `present` tells a missing list, which makes the mode 0666, from an empty one, which adds
        // nothing.
        GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
        status->mode |= others_rights(owner, dacl, present != 0);
        status->owner = number_of(owner);
        // `owner` and `dacl` point into this block, so it is freed once, after their last use.
        LocalFree(descriptor);
    }
    return true;
}

bool examine_named(const char *path, file_status *status, bool follow)
{
    const HANDLE handle = open_name(path, follow);
    if (handle == INVALID_HANDLE_VALUE)
        return failed_with_last_error();
    const bool known = describe(handle, status);
    // Closing the handle must not disturb the errno that describe left for the caller.
    const int error = errno;
    CloseHandle(handle);
    errno = error;
    return known;
}

}  // namespace

bool examine(int fd, file_status *status, bool)
{
    // The handle still belongs to `fd`, so it is not closed here.
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    return describe(handle, status);
}

bool examine_name(const char *path, file_status *status, bool)
{
    return examine_named(path, status, false);
}

bool examine_name(const std::string &path, file_status *status) { return examine_name(path.c_str(), status); }

bool examine_path(const std::string &path, file_status *status)
{
    // Follows links, where examine_name asks about the name itself.
    return examine_named(path.c_str(), status, true);
}

}  // namespace kwi_tool::os
