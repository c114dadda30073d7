# SPDX-License-Identifier: MIT
# Builds Kwi and its tests for 32-bit x86 (libgtest-dev:i386); the results
# run natively on an x86-64 kernel.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KWI_CROSS_TRIPLET i686-linux-gnu)
set(KWI_CROSS_MULTIARCH i386-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
