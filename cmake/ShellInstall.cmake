# `cmake --install`: the headers under include/startup-shell/ (source-relative,
# "launch/GameEntry.h"), the folder libraries, the StartupShell config package
# (StartupShell::shell, one component per folder, StartupShell::desktop) and, when built, the
# desktop tools with the Java side and the settings file the player reads, and
# the app-shaped shared library libstartupshell.so when it is built.
include(CMakePackageConfigHelpers)

set(SHELL_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/StartupShell"
    CACHE STRING "Where the StartupShell config package is installed (relative to the prefix)")

get_property(_components GLOBAL PROPERTY SHELL_COMPONENT_TARGETS)
# Host pieces beside the folders (StartupShell::desktop, the desktop's own JVM).
get_property(_host_targets GLOBAL PROPERTY SHELL_HOST_TARGETS)
set(_tools)
foreach(_tool shell_player shell_packer shell_modimage reference_server)
  if(TARGET ${_tool})
    list(APPEND _tools ${_tool})
  endif()
endforeach()

# A build of some targets only (`make demo` builds the player and the tools)
# must not leave a half-installed package behind: each component's files are
# checked before the first file of any is copied, and the message says what
# to build.
function(shell_install_needs_built component)
  set(_files ${ARGN})
  install(CODE "
    set(_missing)
    foreach(_file IN ITEMS ${_files})
      if(NOT EXISTS \"\${_file}\")
        list(APPEND _missing \"\${_file}\")
      endif()
    endforeach()
    if(_missing)
      list(JOIN _missing \"\n  \" _missing)
      message(FATAL_ERROR \"nothing installed: not built yet:\n  \${_missing}\nbuild everything first: cmake --build ${PROJECT_BINARY_DIR}\")
    endif()" COMPONENT ${component})
endfunction()
set(_library_files)
foreach(_target IN LISTS _components _host_targets)
  if(TARGET ${_target})
    get_target_property(_type ${_target} TYPE)
    if(NOT _type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND _library_files "$<TARGET_FILE:${_target}>")
    endif()
  endif()
endforeach()
shell_install_needs_built(shell_development ${_library_files})
if(TARGET startupshell)
  shell_install_needs_built(shell_runtime "$<TARGET_FILE:startupshell>")
endif()
set(_tool_files)
foreach(_tool IN LISTS _tools)
  list(APPEND _tool_files "$<TARGET_FILE:${_tool}>")
endforeach()
if(SHELL_BUILD_JAVA)
  list(APPEND _tool_files "${SHELL_JAVA_JAR}")
endif()
shell_install_needs_built(shell_tools ${_tool_files})

install(DIRECTORY "${PROJECT_SOURCE_DIR}/src/"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/startup-shell"
        COMPONENT shell_development
        FILES_MATCHING PATTERN "*.h"
        PATTERN "testing" EXCLUDE)

set_target_properties(shell_settings PROPERTIES EXPORT_NAME settings)
install(TARGETS shell shell_settings ${_components} ${_host_targets}
        EXPORT StartupShellTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT shell_development
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT shell_runtime
        RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT shell_runtime)
install(EXPORT StartupShellTargets
        NAMESPACE StartupShell::
        DESTINATION "${SHELL_INSTALL_CMAKEDIR}"
        COMPONENT shell_development)

list(TRANSFORM _components REPLACE "^shell_" "" OUTPUT_VARIABLE SHELL_COMPONENT_NAMES)
foreach(_host IN LISTS _host_targets)
  get_target_property(_host_name ${_host} EXPORT_NAME)
  list(APPEND SHELL_COMPONENT_NAMES ${_host_name})
endforeach()
configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/StartupShellConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/StartupShellConfig.cmake"
  INSTALL_DESTINATION "${SHELL_INSTALL_CMAKEDIR}"
  PATH_VARS SHELL_INSTALL_DATADIR)
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/StartupShellConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/StartupShellConfig.cmake"
              "${PROJECT_BINARY_DIR}/StartupShellConfigVersion.cmake"
        DESTINATION "${SHELL_INSTALL_CMAKEDIR}"
        COMPONENT shell_development)

if(SHELL_BUILD_JAVA)
  install_jar(shell_java_side DESTINATION "${SHELL_INSTALL_DATADIR}/java" COMPONENT shell_tools)
  install(FILES "${SHELL_SETTINGS_FILE}" DESTINATION "${SHELL_INSTALL_DATADIR}/settings" COMPONENT shell_tools)
endif()
# The app-shaped product: the one shared library an app's VM loads.
if(TARGET startupshell)
  install(TARGETS startupshell LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT shell_runtime)
endif()
foreach(_tool IN LISTS _tools)
  install(TARGETS ${_tool} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT shell_tools)
endforeach()
