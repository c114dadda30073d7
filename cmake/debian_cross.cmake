# SPDX-License-Identifier: MIT
# A build for another machine with Debian's cross compiler for
# KWI_CROSS_TRIPLET and the multiarch packages of KWI_CROSS_MULTIARCH
# (libgtest-dev:ARCH): included by the toolchain file of each machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KWI_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KWI_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KWI_CROSS_MULTIARCH})
set(CMAKE_FIND_ROOT_PATH /usr/${KWI_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
