# Debian packages of the install, one per install component, made by
# `cpack --config CPackConfig.cmake` in the build tree:
#   libtessadon-api1     the library (component runtime)
#   libtessadon-api-dev  headers, CMake package, pkg-config file, schema (dev)
#   tessadon-tools       tessadon, tessadon-sim, their man pages, systemd
#                        units and the documentation (tools; host builds only)
# Files only a package has (units, copyright, changelog, lintian overrides)
# are EXCLUDE_FROM_ALL: a plain `cmake --install` leaves them out.
set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(package_runtime libtessadon-api1)
set(package_dev libtessadon-api-dev)
set(package_tools tessadon-tools)
set(package_maintainer "Tessadon SDK maintainers <sdk@tessadon.example>")

find_program(GZIP_PROGRAM gzip REQUIRED)

# The changelog's newest entry names the version being packaged.
file(STRINGS ${packaging_dir}/debian/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^tessadon-api \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the newest entry is not version "
                      "${PROJECT_VERSION}: ${changelog_top}")
endif()
set(changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND ${GZIP_PROGRAM} -9nc ${packaging_dir}/debian/changelog > ${changelog_gz}
  DEPENDS ${packaging_dir}/debian/changelog
  VERBATIM)
set(package_files ${changelog_gz})

set(package_components runtime dev)
if(TESSADON_BUILD_TOOLS)
  list(APPEND package_components tools)
  # Man pages from each tool's own --help and --version.
  find_program(HELP2MAN_PROGRAM help2man REQUIRED)
  set(man_pages "")
  foreach(entry
      "tessadon|client and plate-report receiver of the Tessadon camera"
      "tessadon-sim|simulated Tessadon plate-recognition camera")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 tool)
    list(GET entry 1 summary)
    set(page ${PROJECT_BINARY_DIR}/packaging/${tool}.1)
    # Every subcommand's --help, walked from the tool's own list.
    set(commands ${PROJECT_BINARY_DIR}/packaging/${tool}.commands.h2m)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND bash ${packaging_dir}/man/commands.sh $<TARGET_FILE:${tool}> > ${commands}
      COMMAND ${HELP2MAN_PROGRAM} --no-info --section=1 --name=${summary}
              --include=${packaging_dir}/man/${tool}.h2m --include=${commands}
              --output=${page} $<TARGET_FILE:${tool}>
      COMMAND ${GZIP_PROGRAM} -9nf ${page}
      DEPENDS ${tool} ${packaging_dir}/man/${tool}.h2m ${packaging_dir}/man/commands.sh
      VERBATIM)
    list(APPEND man_pages ${page}.gz)
  endforeach()
  list(APPEND package_files ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  # The user's documentation, compressed as Debian's tools do it.
  file(GLOB docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
  set(doc_pages "")
  foreach(doc IN ITEMS ${PROJECT_SOURCE_DIR}/README.md ${docs})
    get_filename_component(doc_name ${doc} NAME)
    set(doc_gz ${PROJECT_BINARY_DIR}/packaging/doc/${doc_name}.gz)
    add_custom_command(OUTPUT ${doc_gz}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging/doc
      COMMAND ${GZIP_PROGRAM} -9nc ${doc} > ${doc_gz}
      DEPENDS ${doc}
      VERBATIM)
    list(APPEND doc_pages ${doc_gz})
  endforeach()
  list(APPEND package_files ${doc_pages})
  install(FILES ${doc_pages} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package_tools}
          COMPONENT tools EXCLUDE_FROM_ALL)
  # The units name /usr/bin, so only the package has them.
  install(FILES ${packaging_dir}/systemd/tessadon-listen.service
                ${packaging_dir}/systemd/tessadon-sim.service
          DESTINATION lib/systemd/system COMPONENT tools EXCLUDE_FROM_ALL)
endif()
add_custom_target(package_files ALL DEPENDS ${package_files})

foreach(component IN LISTS package_components)
  set(package ${package_${component}})
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${packaging_dir}/debian/copyright DESTINATION ${doc_dir}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(FILES ${changelog_gz} DESTINATION ${doc_dir} COMPONENT ${component} EXCLUDE_FROM_ALL)
  if(EXISTS ${packaging_dir}/debian/${package}.lintian-overrides)
    install(FILES ${packaging_dir}/debian/${package}.lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
            COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()

# The architecture of the code built, not of the build machine.
find_program(DPKG_ARCHITECTURE_PROGRAM dpkg-architecture)
if(NOT DPKG_ARCHITECTURE_PROGRAM OR NOT CMAKE_LIBRARY_ARCHITECTURE)
  message(STATUS "Debian packages: not a Debian multiarch toolchain, no packages")
  return()
endif()
execute_process(
  COMMAND ${DPKG_ARCHITECTURE_PROGRAM} -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
  OUTPUT_VARIABLE package_architecture OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessadon-api)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${package_maintainer}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${package_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${package_architecture})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools' own library is found in the build tree; its package is named
# in the tools' Depends below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# dpkg-shlibdeps resolves the libraries of the target architecture.
configure_file(${packaging_dir}/cpack_environment.cmake.in
               ${PROJECT_BINARY_DIR}/packaging/cpack_environment.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/cpack_environment.cmake)
# The library and its development files install beside those of other
# architectures (every shared file is the same for all of them); the tools
# serve any architecture.
set(CPACK_TESSADON_MULTI_ARCH
  ${package_runtime}=same ${package_dev}=same ${package_tools}=foreign)
set(CPACK_POST_BUILD_SCRIPTS ${packaging_dir}/multi_arch.cmake)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${package_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The trigger refreshes the loader cache; the scripts, which do nothing,
# stand in for the ldconfig calls CPack would write otherwise.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${packaging_dir}/debian/triggers ${packaging_dir}/debian/postinst ${packaging_dir}/debian/postrm)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "Tessadon camera SDK: data model and gRPC interface
libtessadon_api_lib is the SDK of the Tessadon licence-plate-recognition
camera: the message classes of its Protocol Buffers schema (lite runtime)
and the client stubs and service bases of its gRPC services.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${package_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# gRPC's CMake package checks that its code generator plugins exist, so
# find_package(tessadon_api) needs them installed, and protoc with them.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "${package_runtime} (= ${PROJECT_VERSION}), libprotobuf-dev (>= 3.21), libgrpc++-dev (>= 1.51), protobuf-compiler-grpc (>= 1.51)")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "Tessadon camera SDK: development files
libtessadon_api_lib is the SDK of the Tessadon licence-plate-recognition
camera: the message classes of its Protocol Buffers schema (lite runtime)
and the client stubs and service bases of its gRPC services.
.
This package holds the generated headers and method table, the CMake
package (find_package(tessadon_api), target tessadon::api), the pkg-config
file and the schema.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${package_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${package_runtime} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "Tessadon camera client, report receiver and simulator
tessadon calls any method of a Tessadon plate-recognition camera, uploads
firmware and receives plate reports; tessadon-sim is a simulated camera
that serves every method with its state in one folder.
.
Both come with hardened systemd units, tessadon-listen.service and
tessadon-sim.service, which are not enabled on installation.")

include(CPack)
