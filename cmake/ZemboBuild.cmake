# Build settings every target of this project shares: warnings, sanitizers, the version header.

# zembo_warnings(<target>): the project's warnings on one target; -Werror with ZEMBO_WERROR.
function(zembo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  if(ZEMBO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Gives every target defined under `directory` (and its subdirectories) the project's warnings.
function(zembo_warnings_below directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      zembo_warnings(${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    zembo_warnings_below(${subdirectory})
  endforeach()
endfunction()

# The version every program prints: the project's, and the git description of the source tree
# when it is a git checkout (read when CMake configures).
function(zembo_version_header)
  set(ZEMBO_GIT_DESCRIPTION "")
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty --tags
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE ZEMBO_GIT_DESCRIPTION
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(ZEMBO_GIT_DESCRIPTION)
    set(ZEMBO_VERSION_TEXT "${PROJECT_VERSION} (git ${ZEMBO_GIT_DESCRIPTION})")
  else()
    set(ZEMBO_VERSION_TEXT "${PROJECT_VERSION}")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in
                 ${PROJECT_BINARY_DIR}/generated/zembo/version.h @ONLY)
  add_library(zemboVersion INTERFACE)
  add_library(zembo::version ALIAS zemboVersion)
  target_include_directories(zemboVersion INTERFACE ${PROJECT_BINARY_DIR}/generated)
endfunction()
