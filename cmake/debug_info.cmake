# SPDX-License-Identifier: MIT
# kwi_install_debug_info(TARGET COMPONENT): the installed Windows binary of
# TARGET is stripped, and its debugging information goes into a file beside
# it, TARGET's file name plus ".debug", which the binary names in its
# .gnu_debuglink section (with the file's checksum): a debugger finds it
# there, and a crash in a user's program can be symbolised.
function(kwi_install_debug_info target component)
  install(CODE "
    set(binary \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>\")
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"\${binary}\" \"\${binary}.debug\"
      COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-all \"--add-gnu-debuglink=\${binary}.debug\"
      \"\${binary}\" COMMAND_ERROR_IS_FATAL ANY)
    message(STATUS \"Split: \${binary}.debug\")
  " COMPONENT ${component})
endfunction()
