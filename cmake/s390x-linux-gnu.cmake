# SPDX-License-Identifier: MIT
# Builds Kwi and its tests for s390x, a big-endian machine
# (libgtest-dev:s390x); the results run under qemu-user, through
# binfmt_misc (tests/cross/run_s390x.sh).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(KWI_CROSS_TRIPLET s390x-linux-gnu)
set(KWI_CROSS_MULTIARCH s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
# The target's loader and libraries, for test discovery.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x-static -L /usr/s390x-linux-gnu)
