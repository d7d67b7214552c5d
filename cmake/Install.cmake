# Installs the library as a package: the message and service headers under
# include/tessadon/gens, the shared library, the schema and its descriptor set
# under share/tessadon_api, a CMake package (tessadon::api, TESSADON_API_PROTO,
# TESSADON_API_PROTOSET) and a pkg-config file (variables proto, protoset,
# protodir).
include(CMakePackageConfigHelpers)

set(TESSADON_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/tessadon_api")

install(TARGETS tessadon_api_lib
  EXPORT tessadon_apiTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tessadon/gens)

install(EXPORT tessadon_apiTargets
  NAMESPACE tessadon::
  DESTINATION ${TESSADON_CMAKE_DIR})
# The build tree is usable as a package too (CMAKE_PREFIX_PATH=<build dir>).
export(EXPORT tessadon_apiTargets
  NAMESPACE tessadon::
  FILE ${PROJECT_BINARY_DIR}/tessadon_apiTargets.cmake)

set(TESSADON_PROTO_DIR "${CMAKE_INSTALL_DATADIR}/tessadon_api")
get_target_property(api_protoset tessadon_api_lib TESSADON_PROTOSET)
install(FILES ${PROJECT_SOURCE_DIR}/schema/devmgt.proto ${api_protoset}
  DESTINATION ${TESSADON_PROTO_DIR})

# Two configs: the installed one finds the schema from its own place (the
# install relocates), the build tree's names the source and build files.
set(TESSADON_PROTO "${TESSADON_PROTO_DIR}/devmgt.proto")
set(TESSADON_PROTOSET "${TESSADON_PROTO_DIR}/devmgt.protoset")
configure_package_config_file(cmake/tessadon_apiConfig.cmake.in
  ${PROJECT_BINARY_DIR}/install-config/tessadon_apiConfig.cmake
  INSTALL_DESTINATION ${TESSADON_CMAKE_DIR}
  PATH_VARS TESSADON_PROTO TESSADON_PROTOSET)
set(TESSADON_PROTO "${PROJECT_SOURCE_DIR}/schema/devmgt.proto")
set(TESSADON_PROTOSET "${api_protoset}")
configure_package_config_file(cmake/tessadon_apiConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tessadon_apiConfig.cmake
  INSTALL_DESTINATION .
  INSTALL_PREFIX ${PROJECT_BINARY_DIR}
  PATH_VARS TESSADON_PROTO TESSADON_PROTOSET)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tessadon_apiConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
# The package defines tessadon::grpcpp_lite the same way the build does.
configure_file(cmake/GrpcppLite.cmake ${PROJECT_BINARY_DIR}/GrpcppLite.cmake COPYONLY)
install(FILES
  ${PROJECT_BINARY_DIR}/install-config/tessadon_apiConfig.cmake
  ${PROJECT_BINARY_DIR}/tessadon_apiConfigVersion.cmake
  ${PROJECT_BINARY_DIR}/GrpcppLite.cmake
  DESTINATION ${TESSADON_CMAKE_DIR})

# The .pc file finds its prefix from its own place, so the install relocates.
file(RELATIVE_PATH TESSADON_PC_TO_PREFIX
  "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
configure_file(cmake/tessadon_api.pc.in ${PROJECT_BINARY_DIR}/tessadon_api.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tessadon_api.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
