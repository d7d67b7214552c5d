# Generates the service layer of a schema (client stubs and service bases,
# <name>.grpc.pb.{h,cc}, and the method table <name>.methods.h) at build
# time with protoc and the project's own plugin, into OUT_DIR.
#
# tessadon_generate_services(SCHEMA <file.proto> OUT_DIR <dir>
#                            GENERATOR <executable target>
#                            SOURCES <var> HEADERS <var>)
function(tessadon_generate_services)
  cmake_parse_arguments(ARG "" "SCHEMA;OUT_DIR;GENERATOR;SOURCES;HEADERS" "" ${ARGN})
  get_filename_component(schema_dir "${ARG_SCHEMA}" DIRECTORY)
  get_filename_component(schema_name "${ARG_SCHEMA}" NAME_WE)
  set(src "${ARG_OUT_DIR}/${schema_name}.grpc.pb.cc")
  set(hdr "${ARG_OUT_DIR}/${schema_name}.grpc.pb.h")
  set(table "${ARG_OUT_DIR}/${schema_name}.methods.h")
  add_custom_command(
    OUTPUT "${src}" "${hdr}" "${table}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${ARG_OUT_DIR}"
    COMMAND protobuf::protoc
      "--proto_path=${schema_dir}"
      "--plugin=protoc-gen-tessadon_grpc=$<TARGET_FILE:${ARG_GENERATOR}>"
      "--tessadon_grpc_out=${ARG_OUT_DIR}"
      "${ARG_SCHEMA}"
    DEPENDS "${ARG_SCHEMA}" ${ARG_GENERATOR}
      protobuf::protoc
    COMMENT "Generating service classes from ${schema_name}.proto"
    VERBATIM)
  set(${ARG_SOURCES} "${src}" PARENT_SCOPE)
  set(${ARG_HEADERS} "${hdr};${table}" PARENT_SCOPE)
endfunction()

# The generator runs on the build machine. A cross build takes one built for
# the host through TESSADON_GRPC_GENERATOR; otherwise it is built here.
# Either way the target tessadon_grpc_generator names it.
set(TESSADON_GRPC_GENERATOR "" CACHE FILEPATH
  "Service generator (protoc plugin) built for the host; built in-tree when empty")
if(TESSADON_GRPC_GENERATOR)
  if(NOT EXISTS "${TESSADON_GRPC_GENERATOR}")
    message(FATAL_ERROR
      "TESSADON_GRPC_GENERATOR=${TESSADON_GRPC_GENERATOR} does not exist")
  endif()
  add_executable(tessadon_grpc_generator IMPORTED)
  set_target_properties(tessadon_grpc_generator PROPERTIES
    IMPORTED_LOCATION "${TESSADON_GRPC_GENERATOR}")
elseif(CMAKE_CROSSCOMPILING)
  message(FATAL_ERROR
    "Cross-compiling needs the service generator built for the host: build "
    "the target tessadon_grpc_generator natively and pass its path as "
    "-DTESSADON_GRPC_GENERATOR=<path>")
else()
  add_subdirectory(${PROJECT_SOURCE_DIR}/generator ${PROJECT_BINARY_DIR}/generator)
endif()
