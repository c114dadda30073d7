# Installs the library with its symlinks, the headers, the man pages, a
# pkg-config file and a CMake package (find_package(Kwi) -> Kwi::Kwi).
include(CMakePackageConfigHelpers)

set(kwi_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Kwi)

install(TARGETS Kwi EXPORT KwiTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/kwi.h ${PROJECT_SOURCE_DIR}/include/kwi.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT KwiTargets NAMESPACE Kwi:: DESTINATION ${kwi_cmake_dir})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KwiConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KwiConfig.cmake INSTALL_DESTINATION ${kwi_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KwiConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KwiConfig.cmake
  ${PROJECT_BINARY_DIR}/KwiConfigVersion.cmake DESTINATION ${kwi_cmake_dir})

if(BUILD_SHARED_LIBS)
  set(KWI_PC_CFLAGS "")
else()
  set(KWI_PC_CFLAGS " -DKWI_STATIC")
endif()
# The prefix is found from the .pc file's own place, so the tree relocates.
file(RELATIVE_PATH KWI_PC_UP /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/kwi.pc.in ${PROJECT_BINARY_DIR}/kwi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kwi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

file(GLOB kwi_man3 ${PROJECT_SOURCE_DIR}/man/man3/*.3)
install(FILES ${kwi_man3} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES ${PROJECT_SOURCE_DIR}/man/man1/kwi.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
