# tessadon_tool_include_root(<target> <room>)
#
# Puts on <target>'s public include path a folder of the build tree that holds
# nothing but a link to tools/<room> ("sim/state", "common/fs", "reflection"):
# "<room>/x.h" resolves for the target and for what links it, and no other
# room's headers do, so a room can only use the rooms it links. The link is
# made at configure time.
function(tessadon_tool_include_root target room)
  string(REPLACE "/" "_" root_name "${room}")
  set(root "${PROJECT_BINARY_DIR}/tool_includes/${root_name}")
  get_filename_component(parent "${root}/${room}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  file(CREATE_LINK "${PROJECT_SOURCE_DIR}/tools/${room}" "${root}/${room}" SYMBOLIC)
  target_include_directories(${target} PUBLIC "${root}")
endfunction()

# tessadon_tool_room(<target> <room> <source>...)
#
# A room of a tool: a static library of the room's sources, built with the
# project's warnings, position-independent (the tools are PIE), its headers
# reached as "<room>/x.h".
function(tessadon_tool_room target room)
  add_library(${target} STATIC ${ARGN})
  tessadon_tool_include_root(${target} ${room})
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()
