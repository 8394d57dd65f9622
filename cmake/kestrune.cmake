# Helpers shared by the build files of the core, the modules and the tools.

# kestrune_add_module(<dotted.module.name> <binding.cpp> [more sources])
# Builds one extension module, links it against the shared core and installs
# it where the dotted name says, with an rpath that finds kestrune/_lib.
function(kestrune_add_module dotted)
  string(REPLACE "." ";" parts "${dotted}")
  list(POP_BACK parts leaf)
  list(JOIN parts "/" subdir)
  string(REPLACE "." "_" target "kmod_${dotted}")
  # NOMINSIZE: optimised for speed like the core, not for size as nanobind
  # would. Every call from Python runs the module's argument dispatch, and a
  # coroutine defined in a binding file is resumed there; speed-optimised, the
  # modules are about a sixth larger (some 100 KB together).
  nanobind_add_module(${target} NB_SHARED NOMINSIZE ${ARGN})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${leaf})
  target_compile_definitions(${target} PRIVATE KESTRUNE_MODULE_NAME=${leaf})
  target_link_libraries(${target} PRIVATE kestrune_core)
  # Relative path from the module's folder back to kestrune/_lib.
  list(LENGTH parts depth)
  set(up "")
  foreach(i RANGE 1 ${depth})
    string(APPEND up "../")
  endforeach()
  set_target_properties(${target} PROPERTIES
    INSTALL_RPATH "$ORIGIN/${up}${KESTRUNE_LIBDIR}"
    BUILD_WITH_INSTALL_RPATH OFF)
  install(TARGETS ${target} LIBRARY DESTINATION ${subdir})
  set_property(GLOBAL APPEND PROPERTY KESTRUNE_MODULES "${dotted}")
endfunction()

# kestrune_warnings_as_errors(<dir> [EXCEPT <dir>...])
# Adds -Werror to every compiled target defined in <dir> and below, apart
# from the folders listed after EXCEPT (paths relative to the project) and
# the nanobind runtime, which is not our code.
function(kestrune_warnings_as_errors dir)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "EXCEPT")
  foreach(skip IN LISTS arg_EXCEPT)
    if(dir STREQUAL "${PROJECT_SOURCE_DIR}/${skip}")
      return()
    endif()
  endforeach()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       AND NOT target STREQUAL "nanobind")
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kestrune_warnings_as_errors(${sub} EXCEPT ${arg_EXCEPT})
  endforeach()
endfunction()
