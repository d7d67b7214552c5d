# cmake -DBUILD_DIR=<tree> -DTARGET=<probe> -DHEADER=<header> -DEXPECT=ok|missing -P ...
# Builds the probe; "missing" passes only when the compiler could not find
# HEADER, so a probe broken for any other reason fails.
execute_process(COMMAND ${CMAKE_COMMAND} --build "${BUILD_DIR}" --target "${TARGET}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(EXPECT STREQUAL "ok")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TARGET} should compile with ${HEADER}:\n${output}")
  endif()
elseif(result EQUAL 0)
  message(FATAL_ERROR "${TARGET} reaches ${HEADER}, which is not its folder's")
elseif(NOT output MATCHES "${HEADER}: No such file or directory|'${HEADER}' file not found")
  message(FATAL_ERROR "${TARGET} failed, but not for want of ${HEADER}:\n${output}")
endif()
