# Installs the library as a package: the message and service headers under
# include/tessadon/gens, the shared library, a CMake package (tessadon::api)
# and a pkg-config file.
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

configure_package_config_file(cmake/tessadon_apiConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tessadon_apiConfig.cmake
  INSTALL_DESTINATION ${TESSADON_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tessadon_apiConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
# The package defines tessadon::grpcpp_lite the same way the build does.
configure_file(cmake/GrpcppLite.cmake ${PROJECT_BINARY_DIR}/GrpcppLite.cmake COPYONLY)
install(FILES
  ${PROJECT_BINARY_DIR}/tessadon_apiConfig.cmake
  ${PROJECT_BINARY_DIR}/tessadon_apiConfigVersion.cmake
  ${PROJECT_BINARY_DIR}/GrpcppLite.cmake
  DESTINATION ${TESSADON_CMAKE_DIR})

# The .pc file finds its prefix from its own place, so the install relocates.
file(RELATIVE_PATH TESSADON_PC_TO_PREFIX
  "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
configure_file(cmake/tessadon_api.pc.in ${PROJECT_BINARY_DIR}/tessadon_api.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tessadon_api.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
