# What the Windows build adds so that its programs look like Windows
# software and every build of the same sources gives the same bytes.
#
# Each .exe carries a version resource (what Explorer shows in its
# properties) and the application manifest, compiled by mingw-w64's windres.
# No build path and no time stamp reaches a program: the source locations
# of log calls are written relative to the source tree, and the linker
# leaves the PE header's time stamp at zero.

enable_language(RC)

add_compile_options(
  "$<$<COMPILE_LANGUAGE:CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=>"
  "$<$<COMPILE_LANGUAGE:CXX>:-ffile-prefix-map=${PROJECT_BINARY_DIR}/=>")
add_link_options(-Wl,--no-insert-timestamp)

# Gives the executable `target` its version resource, naming it by
# `description`, and the manifest.
function(velmar_windows_resources target description)
  set(VELMAR_TOOL ${target})
  set(VELMAR_TOOL_DESCRIPTION ${description})
  set(VELMAR_MANIFEST ${PROJECT_SOURCE_DIR}/packaging/windows/velmar.manifest)
  set(resources ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/resources.rc.in ${resources} @ONLY)
  target_sources(${target} PRIVATE ${resources})
  set_property(SOURCE ${resources} APPEND PROPERTY OBJECT_DEPENDS ${VELMAR_MANIFEST})
endfunction()
