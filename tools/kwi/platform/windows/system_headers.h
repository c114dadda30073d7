// SPDX-License-Identifier: MIT
// system_headers.h - <windows.h>, included the one way every Windows unit
// of kwi needs it: the Windows 7 interface, lean, and without the min and
// max macros that would break the C++ library's own.
#ifndef KWI_TOOLS_KWI_PLATFORM_WINDOWS_SYSTEM_HEADERS_H
#define KWI_TOOLS_KWI_PLATFORM_WINDOWS_SYSTEM_HEADERS_H

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#endif
