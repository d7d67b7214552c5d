# Generates the message classes of a schema at build time with protoc, into
# OUT_DIR, and optionally a binary descriptor set of the schema (used by the
# tests that guard the wire contract; never linked into the library).
#
# tessadon_generate_messages(SCHEMA <file.proto> OUT_DIR <dir>
#                            SOURCES <var> HEADERS <var> [DESCRIPTOR_SET <file>])
function(tessadon_generate_messages)
  cmake_parse_arguments(ARG "" "SCHEMA;OUT_DIR;SOURCES;HEADERS;DESCRIPTOR_SET" "" ${ARGN})
  get_filename_component(schema_dir "${ARG_SCHEMA}" DIRECTORY)
  get_filename_component(schema_name "${ARG_SCHEMA}" NAME_WE)
  set(src "${ARG_OUT_DIR}/${schema_name}.pb.cc")
  set(hdr "${ARG_OUT_DIR}/${schema_name}.pb.h")
  set(outputs "${src}" "${hdr}")
  set(extra_args "")
  if(ARG_DESCRIPTOR_SET)
    list(APPEND outputs "${ARG_DESCRIPTOR_SET}")
    list(APPEND extra_args "--descriptor_set_out=${ARG_DESCRIPTOR_SET}")
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory "${ARG_OUT_DIR}"
    COMMAND protobuf::protoc
      "--proto_path=${schema_dir}"
      "--cpp_out=${ARG_OUT_DIR}"
      ${extra_args}
      "${ARG_SCHEMA}"
    DEPENDS "${ARG_SCHEMA}" protobuf::protoc
    COMMENT "Generating message classes from ${schema_name}.proto"
    VERBATIM)
  set(${ARG_SOURCES} "${src}" PARENT_SCOPE)
  set(${ARG_HEADERS} "${hdr}" PARENT_SCOPE)
endfunction()
