# SPDX-License-Identifier: MIT
# Installs the library with its symlinks, the headers, the man pages, a
# pkg-config file and a CMake package (find_package(Kwi) -> Kwi::Kwi), in
# three components: Runtime (the shared library), Development (everything a
# program that builds against Kwi needs) and Tools (see tools/).
include(CMakePackageConfigHelpers)

option(KWI_PC_RELOCATABLE
  "Write kwi.pc with paths relative to its own place (\${pcfiledir}) rather than absolute" OFF)

set(kwi_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Kwi)

install(TARGETS Kwi EXPORT KwiTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
    NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
if(WIN32 AND BUILD_SHARED_LIBS)
  # The DLL's package file is written here, not exported: an exported one
  # names one configuration's import library, MinGW's, whatever the
  # program's toolchain.
  file(RELATIVE_PATH KWI_CMAKE_DIR_TO_PREFIX /prefix/${kwi_cmake_dir} /prefix)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kwi-targets-windows.cmake.in
    ${PROJECT_BINARY_DIR}/kwi-targets.cmake @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/kwi-targets.cmake DESTINATION ${kwi_cmake_dir}
    COMPONENT Development)
else()
  install(EXPORT KwiTargets FILE kwi-targets.cmake NAMESPACE Kwi:: DESTINATION ${kwi_cmake_dir}
    COMPONENT Development)
endif()
if(WIN32 AND BUILD_SHARED_LIBS)
  kwi_install_debug_info(Kwi Runtime)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/kwi.h ${PROJECT_SOURCE_DIR}/include/kwi.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
if(WIN32)
  install(FILES ${PROJECT_BINARY_DIR}/include/kwi_windows_runtime.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
endif()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kwi-config.cmake.in
  ${PROJECT_BINARY_DIR}/kwi-config.cmake INSTALL_DESTINATION ${kwi_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kwi-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kwi-config.cmake
  ${PROJECT_BINARY_DIR}/kwi-config-version.cmake DESTINATION ${kwi_cmake_dir}
  COMPONENT Development)

# kwi.pc. By default its paths are absolute, as pkg-config expects of a
# system install (it then drops -I/usr/include and -L/usr/lib/...). A
# relocatable file finds its prefix from its own place instead; a directory
# given as an absolute path stays absolute either way.
if(BUILD_SHARED_LIBS)
  set(KWI_PC_CFLAGS "")
else()
  set(KWI_PC_CFLAGS " -DKWI_STATIC")
endif()
if(KWI_PC_RELOCATABLE AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  file(RELATIVE_PATH kwi_pc_up /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" kwi_pc_up "${kwi_pc_up}")
  set(KWI_PC_PREFIX "\${pcfiledir}/${kwi_pc_up}")
else()
  # Filled in when installing, so that `cmake --install --prefix` counts.
  set(KWI_PC_PREFIX "@KWI_INSTALL_PREFIX@")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(KWI_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(KWI_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/kwi.pc.in ${PROJECT_BINARY_DIR}/kwi.pc.in @ONLY)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(kwi_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(kwi_pc_dir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "
  file(READ \"${PROJECT_BINARY_DIR}/kwi.pc.in\" kwi_pc)
  string(REPLACE \"@KWI_INSTALL_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" kwi_pc \"\${kwi_pc}\")
  set(kwi_pc_file \"\$ENV{DESTDIR}${kwi_pc_dir}/kwi.pc\")
  message(STATUS \"Installing: \${kwi_pc_file}\")
  file(WRITE \"\${kwi_pc_file}\" \"\${kwi_pc}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${kwi_pc_file}\")
  " COMPONENT Development)

if(WIN32)
  # The manual goes as HTML, with the import libraries, into the zip.
  include(${PROJECT_SOURCE_DIR}/packaging/windows/package.cmake)
  return()
endif()
file(GLOB kwi_man3 ${PROJECT_SOURCE_DIR}/man/man3/*.3)
install(FILES ${kwi_man3} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT Development)
# For a program checked with ThreadSanitizer that shares a stream between
# threads: the stream's own lock, which it does not model.
install(FILES ${PROJECT_SOURCE_DIR}/share/kwi_stream_lock.supp
  DESTINATION ${CMAKE_INSTALL_DATADIR}/kwi COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/man/man5/kwi.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5
  COMPONENT Development)
