# SPDX-License-Identifier: MIT
# kwi_add_version_resource(TARGET FILE_NAME TYPE DESCRIPTION): gives a
# Windows binary its version resource, from the project's version. TYPE is
# VFT_DLL or VFT_APP.
function(kwi_add_version_resource target file_name type description)
  set(KWI_RC_FILE_NAME ${file_name})
  set(KWI_RC_FILE_TYPE ${type})
  set(KWI_RC_DESCRIPTION ${description})
  set(KWI_RC_INTERNAL_NAME ${target})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/version_resource.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
