# Code generated from a schema at build time, attached to a target.
#
# tessadon_generate(<target> SCHEMA <file.proto>
#                   [SERVICES] [PUBLIC | PRIVATE] [DEPENDS <imported .proto>...]
#                   [SOURCES <var>] [HEADERS <var>])
#
# Writes, into <current binary dir>/generated/gens:
#   <name>.pb.{h,cc}                     protoc's message classes
#   <name>.grpc.pb.{h,cc}, <name>.methods.h   with SERVICES: the service layer
#                                        and method table of the project's
#                                        generator (tessadon_grpc_generator)
# and <current binary dir>/generated/<name>.protoset, the descriptor set with
# the schema's imports and comments.
#
# The sources are compiled into <target>; <current binary dir>/generated is on
# its include path (PUBLIC by default), so headers are spelled "gens/<name>.pb.h".
# A schema is generated once, where it is first named: a later target naming
# the same schema, from any directory, compiles the same files and depends on
# <name>_generated, which builds them. SOURCES and HEADERS receive the files' paths;
# the target's property TESSADON_PROTOSET holds the descriptor set's.
function(tessadon_generate target)
  cmake_parse_arguments(ARG "SERVICES;PUBLIC;PRIVATE" "SCHEMA;SOURCES;HEADERS" "DEPENDS"
                        ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS OR NOT ARG_SCHEMA)
    message(FATAL_ERROR "tessadon_generate(${target} SCHEMA <file> ...): bad arguments "
                        "${ARG_UNPARSED_ARGUMENTS}")
  endif()
  get_filename_component(schema "${ARG_SCHEMA}" ABSOLUTE)
  get_filename_component(schema_dir "${schema}" DIRECTORY)
  get_filename_component(name "${schema}" NAME_WE)
  # The first call for a schema places its files; later calls, from any
  # directory, compile the same ones.
  get_property(root GLOBAL PROPERTY "tessadon_generated_root:${schema}")
  set(generated_before TRUE)
  if(NOT root)
    set(generated_before FALSE)
    set(root "${CMAKE_CURRENT_BINARY_DIR}/generated")
  endif()
  set(out "${root}/gens")
  set(protoset "${root}/${name}.protoset")
  set(sources "${out}/${name}.pb.cc")
  set(headers "${out}/${name}.pb.h")
  if(ARG_SERVICES)
    list(APPEND sources "${out}/${name}.grpc.pb.cc")
    list(APPEND headers "${out}/${name}.grpc.pb.h" "${out}/${name}.methods.h")
  endif()

  # The commands belong to the directory; targets of other directories get the
  # files through a dependency on <name>_generated.
  set(generated_target "${name}_generated")
  if(NOT generated_before)
    set_property(GLOBAL PROPERTY "tessadon_generated_root:${schema}" "${root}")
    set_property(GLOBAL PROPERTY "tessadon_generated_services:${schema}" "${ARG_SERVICES}")
    add_custom_command(
      OUTPUT "${out}/${name}.pb.cc" "${out}/${name}.pb.h" "${protoset}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${out}"
      COMMAND protobuf::protoc
        "--proto_path=${schema_dir}"
        "--cpp_out=${out}"
        --include_imports --include_source_info "--descriptor_set_out=${protoset}"
        "${schema}"
      DEPENDS "${schema}" ${ARG_DEPENDS} protobuf::protoc
      COMMENT "Generating message classes from ${name}.proto"
      VERBATIM)
    set(generated_outputs "${out}/${name}.pb.cc" "${out}/${name}.pb.h" "${protoset}")
    if(ARG_SERVICES)
      add_custom_command(
        OUTPUT "${out}/${name}.grpc.pb.cc" "${out}/${name}.grpc.pb.h" "${out}/${name}.methods.h"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${out}"
        COMMAND protobuf::protoc
          "--proto_path=${schema_dir}"
          "--plugin=protoc-gen-tessadon_grpc=$<TARGET_FILE:tessadon_grpc_generator>"
          "--tessadon_grpc_out=${out}"
          "${schema}"
        DEPENDS "${schema}" ${ARG_DEPENDS} tessadon_grpc_generator protobuf::protoc
        COMMENT "Generating service classes from ${name}.proto"
        VERBATIM)
      list(APPEND generated_outputs
        "${out}/${name}.grpc.pb.cc" "${out}/${name}.grpc.pb.h" "${out}/${name}.methods.h")
    endif()
    add_custom_target(${generated_target} DEPENDS ${generated_outputs})
  else()
    get_property(services_before GLOBAL PROPERTY "tessadon_generated_services:${schema}")
    if(ARG_SERVICES AND NOT services_before)
      message(FATAL_ERROR "tessadon_generate(${target}): ${name}.proto was first "
                          "generated without SERVICES")
    endif()
  endif()

  set(visibility PUBLIC)
  if(ARG_PRIVATE)
    set(visibility PRIVATE)
  endif()
  target_sources(${target} PRIVATE ${sources} ${headers})
  target_include_directories(${target} ${visibility} "$<BUILD_INTERFACE:${root}>")
  add_dependencies(${target} ${generated_target})
  foreach(kind SOURCES HEADERS)
    if(ARG_${kind})
      string(TOLOWER ${kind} files)
      set(${ARG_${kind}} "${${files}}" PARENT_SCOPE)
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY TESSADON_PROTOSET "${protoset}")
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
