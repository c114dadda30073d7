// SPDX-License-Identifier: MIT
#include "win32_support.h"

#include <errno.h>
#include <io.h>
#include <wchar.h>

namespace kwi_tool::os::windows {

// Carries Win32 results into the forms kwi works with: system error codes become errno values,
// descriptors become handles, the process token becomes a SID and that a number, and text passes
// between wide form and the ANSI code page. Failure comes back as a value that the caller must
// test: an empty vector, zero, a null optional, false or INVALID_HANDLE_VALUE. The functions share
// no state between calls.
int error_number(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    default:
        return EIO;
    }
}

bool failed_with_last_error()
{
    // Call this before any other system call, CloseHandle included, can replace the thread's last
    // error.
    errno = error_number(GetLastError());
    return false;
}

// The security identifier of the user this process runs as.
std::vector<unsigned char> my_sid()
{
    std::vector<unsigned char> sid;
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return sid;
    DWORD size = 0;
    // With no buffer this call can only store the size needed; if it stores none, size stays 0 and
    // the result is empty.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const PSID user = reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid;
        // The SID lies inside buffer, which is gone on return, so its bytes are copied out.
        sid.assign(static_cast<unsigned char *>(user),
                   static_cast<unsigned char *>(user) + GetLengthSid(user));
    }
    CloseHandle(token);
    return sid;
}

// A user's number: the last part of their identifier, unique among the
// users of one machine or domain.
user_id number_of(PSID sid)
{
    // A SID with no parts would make the index below wrap round. S-1-5-21-1-2-3-1001 has five
    // parts, so index 4 gives 1001; 0 stands for no number.
    if (sid == nullptr || !IsValidSid(sid) || *GetSidSubAuthorityCount(sid) == 0)
        return 0;
    return *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1u);
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

HANDLE open_name(const char *path, bool follow)
{
    const auto open = [&](DWORD access) {
        return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    };
    // Only a refusal is worth a second try with fewer rights; after any other error the last error
    // is still there for the caller. Backup semantics let a directory be opened too.
    const HANDLE handle = open(READ_CONTROL | FILE_READ_ATTRIBUTES);
    if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED)
        return handle;
    return open(FILE_READ_ATTRIBUTES);
}

std::optional<std::string> in_code_page_exactly(const wchar_t *wide)
{
    const UINT page = GetACP();
    // UTF-8 takes no best-fit flag; what it cannot convert is an error.
    const DWORD flags = page == CP_UTF8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL defaulted = FALSE;
    BOOL *const defaulted_at = page == CP_UTF8 ? nullptr : &defaulted;
    // A length of -1 makes the size count the terminating zero, so even an empty string gives 1
    // and 0 can only mean failure.
    const int size = WideCharToMultiByte(page, flags, wide, -1, nullptr, 0, nullptr, defaulted_at);
    if (size <= 0 || defaulted)
        return std::nullopt;
    std::string narrow(static_cast<size_t>(size), '\0');
    if (WideCharToMultiByte(page, flags, wide, -1, narrow.data(), size, nullptr, defaulted_at) != size
        || defaulted)
        return std::nullopt;
    // Back again, to the same characters: the proof that nothing changed.
    std::wstring back(static_cast<size_t>(size) * 2, L'\0');
    const int back_size = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, narrow.c_str(), -1,
                                              back.data(), static_cast<int>(back.size()));
    if (back_size <= 0 || wcscmp(back.c_str(), wide) != 0)
        return std::nullopt;
    narrow.pop_back();  // the terminating zero
    return narrow;
}

bool from_code_page(const std::string &narrow, std::wstring *wide)
{
    wide->assign(narrow.size() + 1, L'\0');
    const int size = MultiByteToWideChar(GetACP(), MB_ERR_INVALID_CHARS, narrow.c_str(), -1,
                                         wide->data(), static_cast<int>(wide->size()));
    if (size <= 0)
        return false;
    // The size counts the terminating zero: "dir" converts to 4 and is cut to 3. After a false
    // return the contents of wide mean nothing.
    wide->resize(static_cast<size_t>(size) - 1);
    return true;
}

}  // namespace kwi_tool::os::windows
