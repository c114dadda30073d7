# SPDX-License-Identifier: MIT
# What a Windows developer downloads: a zip per C runtime flavour, made by
# CPack from the install rules (`cpack` in the build directory), holding
#   bin/Kwi-6.dll, bin/kwi.exe           stripped, with version resources
#   bin/Kwi-6.dll.debug, bin/kwi.exe.debug  their debugging information
#   lib/libKwi.dll.a, lib/Kwi.lib        MinGW's and Visual Studio's import
#                                        libraries
#   lib/cmake/Kwi/, lib/pkgconfig/kwi.pc find_package(Kwi) and pkg-config
#   include/kwi.h, include/kwi.hpp
#   share/doc/Kwi/*.html                 the manual, kwi.exe's kwi.1.html too
#   share/doc/Kwi/simdjson-LICENSE       the licence of the JSON parser in kwi.exe
#   README.md, LICENSE
find_program(KWI_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool REQUIRED)
find_program(KWI_MANDOC mandoc REQUIRED)

# Kwi.lib from the one export list, in the short import format that
# Visual Studio's own librarian writes.
set(kwi_import_library ${PROJECT_BINARY_DIR}/Kwi.lib)
add_custom_command(OUTPUT ${kwi_import_library}
  COMMAND ${KWI_LLVM_DLLTOOL} -m i386:x86-64 -d ${PROJECT_BINARY_DIR}/src/exports.def
          -l ${kwi_import_library}
  DEPENDS ${PROJECT_SOURCE_DIR}/src/exports.txt
  COMMENT "Making the Visual Studio import library Kwi.lib")
add_custom_target(kwi_import_library ALL DEPENDS ${kwi_import_library})
install(FILES ${kwi_import_library} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)

# The manual as HTML, one page per source page; a page that only points to
# another (.so) is rendered from the page it names.
file(GLOB kwi_man_pages ${PROJECT_SOURCE_DIR}/man/man3/*.3 ${PROJECT_SOURCE_DIR}/man/man5/*.5)
if(KWI_BUILD_TOOLS)
  list(APPEND kwi_man_pages ${PROJECT_SOURCE_DIR}/man/man1/kwi.1)
endif()
set(kwi_html_pages)
foreach(page ${kwi_man_pages})
  get_filename_component(name ${page} NAME)
  set(html ${PROJECT_BINARY_DIR}/man-html/${name}.html)
  add_custom_command(OUTPUT ${html}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man-html
    COMMAND ${KWI_MANDOC} -Thtml -Ios=Kwi -Oman=%N.%S.html ${page} > ${html}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/man
    DEPENDS ${page} VERBATIM)
  list(APPEND kwi_html_pages ${html})
endforeach()
add_custom_target(kwi_manual_html ALL DEPENDS ${kwi_html_pages})
install(FILES ${kwi_html_pages} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Development)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION . COMPONENT Development)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Kwi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME Kwi-${PROJECT_VERSION}-windows-x86_64-${KWI_WINDOWS_CRT})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENTS_ALL Runtime Development Tools)
# The binaries are stripped as they are installed, their debugging
# information kept beside them (cmake/debug_info.cmake).
set(CPACK_STRIP_FILES OFF)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
