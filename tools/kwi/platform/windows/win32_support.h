// SPDX-License-Identifier: MIT
// win32_support.h - what the Windows services share: the system's error
// codes as error numbers, the user's security identifier and number, and
// the handles behind descriptors and names.
#ifndef KWI_TOOLS_KWI_PLATFORM_WINDOWS_WIN32_SUPPORT_H
#define KWI_TOOLS_KWI_PLATFORM_WINDOWS_WIN32_SUPPORT_H

#include "system_headers.h"

#include <optional>
#include <string>
#include <vector>

#include "file_status.h"

namespace kwi_tool::os::windows {

// errno for the system's error codes kwi meets; others read as EIO.
int error_number(DWORD code);
// Sets errno from the last error, for a `return` of false.
bool failed_with_last_error();
// The security identifier of the user this process runs as.
std::vector<unsigned char> my_sid();
// A user's number: the last part of their identifier, unique among the
// users of one machine or domain.
user_id number_of(PSID sid);
HANDLE handle_of(int fd);
// A handle for looking at a name, sharing everything. Its rights are asked
// for too; where they may not be read, the rest still can.
HANDLE open_name(const char *path, bool follow);
// `wide` in the ANSI code page, where every character converts exactly
// and back: no best-fit letter, no default character. Null otherwise.
std::optional<std::string> in_code_page_exactly(const wchar_t *wide);
// Text of the ANSI code page in the system's wide form; false when it is
// not text of that code page.
bool from_code_page(const std::string &narrow, std::wstring *wide);

}  // namespace kwi_tool::os::windows

#endif
