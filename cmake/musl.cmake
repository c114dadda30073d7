# SPDX-License-Identifier: MIT
# Builds libKwi for musl: the C parts with musl's compiler wrapper, the
# library's C++ sources with g++ against musl's headers (they include only C
# headers), and the library linked as C by the wrapper.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER musl-gcc)
set(CMAKE_CXX_COMPILER g++)
set(KWI_MUSL_INCLUDE /usr/include/x86_64-linux-musl CACHE PATH "musl's headers")
execute_process(COMMAND gcc -print-file-name=include
  OUTPUT_VARIABLE kwi_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CMAKE_CXX_FLAGS_INIT "-nostdinc -isystem ${kwi_gcc_include} -isystem ${KWI_MUSL_INCLUDE}")
# musl's wrapper searches only musl's libraries: libgcc's helpers, if any
# are needed, are linked in rather than from glibc's libgcc_s.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc")
