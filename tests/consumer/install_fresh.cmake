# cmake -DBUILD_DIR=<build tree> -DPREFIX=<dir> -DLIBDIR=<lib dir> -DVERSION=<x.y.z>
#       -DGOLDEN=<list.txt>[|<list.txt>...] -P install_fresh.cmake
# Installs into an empty prefix and compares what was installed with the
# golden list, so that the install layout never changes by accident.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "install into ${PREFIX} failed: ${result}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
list(TRANSFORM installed REPLACE "^${LIBDIR}/" "LIBDIR/")
list(TRANSFORM installed REPLACE "Targets-[a-z]+\\.cmake$" "Targets-CONFIG.cmake")
list(TRANSFORM installed REPLACE "\\.so\\.${VERSION}$" ".so.VERSION")
list(SORT installed)
string(REPLACE "|" ";" golden_files "${GOLDEN}")
set(expected "")
foreach(golden_file IN LISTS golden_files)
  file(STRINGS "${golden_file}" lines)
  list(APPEND expected ${lines})
endforeach()
list(SORT expected)
if(NOT installed STREQUAL expected)
  string(REPLACE ";" "\n  " installed_text "${installed}")
  string(REPLACE ";" "\n  " expected_text "${expected}")
  message(FATAL_ERROR "installed files differ from ${GOLDEN}\n"
          "installed:\n  ${installed_text}\nexpected:\n  ${expected_text}")
endif()
