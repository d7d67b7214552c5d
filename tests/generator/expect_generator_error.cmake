# Runs protoc with the service generator on a one-service proto whose second
# method is METHOD and checks that the run fails with EXPECT in its output.
#
# cmake -DPROTOC=<protoc> -DGENERATOR=<plugin> -DWORK_DIR=<dir>
#       -DMETHOD=<rpc declaration> [-DOPTIONS=<k=v,...>] -DEXPECT=<text> -P ...
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/out")
file(WRITE "${WORK_DIR}/streams.proto" "syntax = \"proto2\";
package gentest;
message Ping { required string text = 1; }
service Streams {
  rpc ping(Ping) returns (Ping);
  ${METHOD};
}
")
set(option_args "")
if(DEFINED OPTIONS)
  set(option_args "--tessadon_grpc_opt=${OPTIONS}")
endif()
execute_process(
  COMMAND "${PROTOC}" "--proto_path=${WORK_DIR}"
    "--plugin=protoc-gen-tessadon_grpc=${GENERATOR}"
    "--tessadon_grpc_out=${WORK_DIR}/out" ${option_args}
    "${WORK_DIR}/streams.proto"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "the generator accepted \"${METHOD}\" (options: ${OPTIONS})")
endif()
string(FIND "${output}" "${EXPECT}" found)
if(found EQUAL -1)
  message(FATAL_ERROR "expected \"${EXPECT}\" in the output, got:\n${output}")
endif()
