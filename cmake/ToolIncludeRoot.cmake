# tessadon_tool_include_root(<target> <folder>)
#
# Puts on <target>'s public include path a folder of the build tree that holds
# nothing but a link to tools/<folder>: "<folder>/x.h" resolves and the other
# tools' folders do not, so one tool cannot grow a dependency on another's
# internals. The link is made at configure time.
function(tessadon_tool_include_root target folder)
  set(root "${PROJECT_BINARY_DIR}/tool_includes/${folder}")
  file(MAKE_DIRECTORY "${root}")
  file(CREATE_LINK "${PROJECT_SOURCE_DIR}/tools/${folder}" "${root}/${folder}" SYMBOLIC)
  target_include_directories(${target} PUBLIC "${root}")
endfunction()
