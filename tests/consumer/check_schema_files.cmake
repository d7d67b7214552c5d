# cmake -DPROTOC=<protoc> -DPROTO=<file> -DPROTOSET=<file> -P check_schema_files.cmake
# (or include()d with those variables set)
# Checks that PROTO is the camera's schema, one protoc accepts, and PROTOSET
# its descriptor set with the schema's comments in it.
foreach(var PROTOC PROTO PROTOSET)
  if(NOT ${var} OR NOT EXISTS "${${var}}" OR IS_DIRECTORY "${${var}}")
    message(FATAL_ERROR "${var} is not a file: \"${${var}}\"")
  endif()
endforeach()
file(READ "${PROTO}" proto_text)
if(NOT proto_text MATCHES "service DeviceManagment")
  message(FATAL_ERROR "${PROTO} is not the camera's schema")
endif()

get_filename_component(proto_dir "${PROTO}" DIRECTORY)
execute_process(
  COMMAND "${PROTOC}" "--proto_path=${proto_dir}" "--descriptor_set_out=/dev/null" "${PROTO}"
  RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "protoc refuses ${PROTO}: ${errors}")
endif()

execute_process(
  COMMAND "${PROTOC}" --decode=google.protobuf.FileDescriptorSet google/protobuf/descriptor.proto
  INPUT_FILE "${PROTOSET}"
  RESULT_VARIABLE result OUTPUT_VARIABLE descriptors ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROTOSET} is not a descriptor set: ${errors}")
endif()
foreach(expected IN ITEMS
    "name: \"devmgt.proto\""
    "name: \"DeviceManagment\""
    "leading_comments: \" Outcome of an operation on the device.")
  string(FIND "${descriptors}" "${expected}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${PROTOSET} lacks ${expected}")
  endif()
endforeach()
