// SPDX-License-Identifier: MIT
// entry_point.h - how the system starts kwi: main on POSIX systems, which
// hands its arguments on as they are; wmain on Windows, which takes them
// as the wide strings the system keeps, and hands them on only where each
// converts to the ANSI code page exactly (status 2 otherwise).
#ifndef KWI_TOOLS_KWI_PLATFORM_ENTRY_POINT_H
#define KWI_TOOLS_KWI_PLATFORM_ENTRY_POINT_H

namespace kwi_tool {

// kwi itself: its exit status for the arguments given.
int kwi_main(int argc, char **argv);

}  // namespace kwi_tool

#endif
