# cmake -DBUILD_DIR=<build tree> -DPREFIX=<dir> -P install_fresh.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "install into ${PREFIX} failed: ${result}")
endif()
foreach(expected include/tessadon/gens/devmgt.pb.h include/tessadon/gens/devmgt.grpc.pb.h)
  if(NOT EXISTS "${PREFIX}/${expected}")
    message(FATAL_ERROR "install lacks ${expected}")
  endif()
endforeach()
