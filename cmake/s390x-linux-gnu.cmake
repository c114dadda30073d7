# SPDX-License-Identifier: MIT
# Builds Kwi and its tests for s390x, a big-endian machine
# (libgtest-dev:s390x); the results run under qemu-user, through
# binfmt_misc (tests/cross/emulate_s390x.sh).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(KWI_CROSS_TRIPLET s390x-linux-gnu)
set(KWI_CROSS_MULTIARCH s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
# The emulator for test discovery, with the installed s390x C library
# (libc6:s390x) where there is one, else the cross compiler's: one loader
# and one C library, never the one with the other.
if(EXISTS /lib/ld64.so.1)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x-static)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x-static -L /usr/s390x-linux-gnu)
endif()
