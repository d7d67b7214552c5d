# cmake -DPROTOC=<protoc> -DGENERATOR=<plugin> -DSCHEMA=<file.proto>
#       -DGOLDEN_DIR=<dir> -DWORK_DIR=<dir> -DMODE=check|update -P compare_golden.cmake
# Runs the service generator on SCHEMA; MODE=check fails with a diff when its
# output differs from the files in GOLDEN_DIR, MODE=update rewrites them.
get_filename_component(schema_dir "${SCHEMA}" DIRECTORY)
get_filename_component(name "${SCHEMA}" NAME_WE)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
execute_process(
  COMMAND "${PROTOC}" "--proto_path=${schema_dir}"
    "--plugin=protoc-gen-tessadon_grpc=${GENERATOR}"
    "--tessadon_grpc_out=${WORK_DIR}" "${SCHEMA}"
  RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the generator failed on ${SCHEMA}: ${errors}")
endif()

set(outputs ${name}.grpc.pb.h ${name}.grpc.pb.cc ${name}.methods.h)
file(GLOB emitted RELATIVE "${WORK_DIR}" "${WORK_DIR}/*")
list(SORT emitted)
set(expected ${outputs})
list(SORT expected)
if(NOT emitted STREQUAL expected)
  message(FATAL_ERROR "the generator wrote \"${emitted}\", expected \"${expected}\"")
endif()

if(MODE STREQUAL "update")
  file(MAKE_DIRECTORY "${GOLDEN_DIR}")
  foreach(output IN LISTS outputs)
    file(COPY_FILE "${WORK_DIR}/${output}" "${GOLDEN_DIR}/${output}")
  endforeach()
  message(STATUS "rewrote ${outputs} in ${GOLDEN_DIR}")
  return()
endif()

set(differing "")
foreach(output IN LISTS outputs)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
    "${GOLDEN_DIR}/${output}" "${WORK_DIR}/${output}" RESULT_VARIABLE different)
  if(different)
    list(APPEND differing ${output})
    execute_process(COMMAND diff -u "${GOLDEN_DIR}/${output}" "${WORK_DIR}/${output}")
  endif()
endforeach()
if(differing)
  message(FATAL_ERROR "the generator's output differs from the golden files "
    "(diff above): ${differing}\nIf the change is intended, run "
    "scripts/update-generator-golden and commit the new files.")
endif()
