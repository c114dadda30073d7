# SPDX-License-Identifier: MIT
# Cross-builds Kwi-6.dll and its tests with MinGW-w64 (Debian's
# g++-mingw-w64-x86-64-posix); the tests run under Wine.
#
# KWI_WINDOWS_CRT picks the C runtime that the DLL, and every program built
# here, links: "ucrt" (the Universal C Runtime, ucrtbase.dll through the
# api-ms-win-crt-* DLLs, which Visual Studio and MSYS2's UCRT64 programs
# use) or "msvcrt" (the old system runtime of the older MinGW environments).
# A caller and the DLL must share one: a FILE and a malloc'd block of one
# runtime mean nothing to the other.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(KWI_WINDOWS_CRT ucrt CACHE STRING "The C runtime to link: ucrt or msvcrt")
set_property(CACHE KWI_WINDOWS_CRT PROPERTY STRINGS ucrt msvcrt)
# try_compile projects read this file too, and must link the same runtime.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KWI_WINDOWS_CRT)

if(KWI_WINDOWS_CRT STREQUAL "ucrt")
  # The compiler's own specs name msvcrt (and its old-names library, which
  # imports from msvcrt.dll); a copy that names the UCRT instead is made
  # from them here, so the link is the compiler's usual one otherwise.
  # The headers switch to the UCRT's declarations on _UCRT.
  set(kwi_ucrt_specs ${CMAKE_BINARY_DIR}/ucrt.specs)
  if(NOT EXISTS ${kwi_ucrt_specs})
    execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpspecs
      OUTPUT_VARIABLE kwi_specs RESULT_VARIABLE kwi_specs_result)
    set(kwi_msvcrt_libraries "-lmoldname -lmingwex -lmsvcrt")
    string(FIND "${kwi_specs}" "${kwi_msvcrt_libraries}" kwi_msvcrt_at)
    if(NOT kwi_specs_result EQUAL 0 OR kwi_msvcrt_at LESS 0)
      message(FATAL_ERROR "${CMAKE_C_COMPILER}'s specs do not name ${kwi_msvcrt_libraries}")
    endif()
    string(REPLACE "${kwi_msvcrt_libraries}" "-lmingwex -lucrt" kwi_specs "${kwi_specs}")
    file(WRITE ${kwi_ucrt_specs} "${kwi_specs}")
  endif()
  set(CMAKE_C_FLAGS_INIT "-D_UCRT")
  set(CMAKE_CXX_FLAGS_INIT "-D_UCRT")
  foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-specs=${kwi_ucrt_specs}")
  endforeach()
elseif(NOT KWI_WINDOWS_CRT STREQUAL "msvcrt")
  message(FATAL_ERROR "KWI_WINDOWS_CRT is ucrt or msvcrt, not ${KWI_WINDOWS_CRT}")
endif()

find_program(KWI_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KWI_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KWI_WINE})
endif()
