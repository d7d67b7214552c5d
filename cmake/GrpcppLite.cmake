# tessadon::grpcpp_lite: gRPC++ over the lite Protocol Buffers runtime.
#
# Debian's gRPC::grpc++ names the full protobuf::libprotobuf in its link
# interface, although libgrpc++.so needs none of it. The full runtime holds
# every symbol of the lite one, so on a link line before the lite runtime it
# would satisfy the lite symbols and be recorded instead. This target is the
# same library with protobuf::libprotobuf-lite in that place.
#
# Needs gRPC::grpc++ (find_package(gRPC CONFIG)) and protobuf::libprotobuf-lite.
if(NOT TARGET tessadon::grpcpp_lite)
  add_library(tessadon::grpcpp_lite SHARED IMPORTED)
  get_target_property(_tessadon_configs gRPC::grpc++ IMPORTED_CONFIGURATIONS)
  set(_tessadon_props IMPORTED_LOCATION IMPORTED_SONAME
    INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS
    INTERFACE_COMPILE_OPTIONS)
  if(_tessadon_configs)
    set_target_properties(tessadon::grpcpp_lite PROPERTIES
      IMPORTED_CONFIGURATIONS "${_tessadon_configs}")
    foreach(_tessadon_config IN LISTS _tessadon_configs)
      list(APPEND _tessadon_props
        IMPORTED_LOCATION_${_tessadon_config} IMPORTED_SONAME_${_tessadon_config})
    endforeach()
  endif()
  foreach(_tessadon_prop IN LISTS _tessadon_props)
    get_target_property(_tessadon_value gRPC::grpc++ ${_tessadon_prop})
    if(_tessadon_value)
      set_target_properties(tessadon::grpcpp_lite PROPERTIES
        ${_tessadon_prop} "${_tessadon_value}")
    endif()
  endforeach()
  get_target_property(_tessadon_links gRPC::grpc++ INTERFACE_LINK_LIBRARIES)
  if(NOT _tessadon_links)
    set(_tessadon_links "")
  endif()
  list(TRANSFORM _tessadon_links REPLACE "^protobuf::libprotobuf$"
    "protobuf::libprotobuf-lite")
  set_target_properties(tessadon::grpcpp_lite PROPERTIES
    INTERFACE_LINK_LIBRARIES "${_tessadon_links}")
  unset(_tessadon_configs)
  unset(_tessadon_config)
  unset(_tessadon_props)
  unset(_tessadon_prop)
  unset(_tessadon_value)
  unset(_tessadon_links)
endif()
