# Run by cpack after the packages are made (CPACK_POST_BUILD_SCRIPTS): CPack
# writes no Multi-Arch field, so each package named in
# CPACK_TESSADON_MULTI_ARCH (PACKAGE=VALUE entries) is unpacked, given the
# field after its Architecture line, and packed again as root's.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND dpkg-deb --field ${deb} Package
    OUTPUT_VARIABLE package OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(value "")
  foreach(entry IN LISTS CPACK_TESSADON_MULTI_ARCH)
    if(entry MATCHES "^${package}=(.+)$")
      set(value ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(value STREQUAL "")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  # A newline first, so that every field, the first too, follows one.
  file(READ ${tree}/DEBIAN/control control)
  string(PREPEND control "\n")
  if(control MATCHES "\nMulti-Arch:" OR NOT control MATCHES "\nArchitecture:")
    message(FATAL_ERROR "${deb}: unexpected control file:${control}")
  endif()
  string(REGEX REPLACE "(\nArchitecture: [^\n]*\n)" "\\1Multi-Arch: ${value}\n" control "${control}")
  string(SUBSTRING "${control}" 1 -1 control)
  file(WRITE ${tree}/DEBIAN/control "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build ${tree} ${deb}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
