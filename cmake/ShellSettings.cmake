# Turns the build settings file (settings/*.json) into a generated header, so
# no key or address is a literal in the sources.
file(READ "${SHELL_SETTINGS}" _settings_json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${SHELL_SETTINGS}")

include("${CMAKE_CURRENT_LIST_DIR}/ShellSettingsBody.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/ShellUnsignedCheck.cmake")
set(_release OFF)
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(_release ON)
endif()
shell_check_list_key("${_settings_json}" "${SHELL_SETTINGS}" ${_release} ${SHELL_BUILD_ANDROID_LIBRARY}
                     ${SHELL_ALLOW_UNSIGNED_LISTS})
shell_settings_body("${_settings_json}" "${SHELL_SETTINGS}" SHELL_SETTINGS_BODY)

# The desktop Java side and the reference server read the same file at run
# time (their "desktop" block and the shared signing suffix); it is copied next
# to the binaries so tests and the player find it without the source tree.
set(SHELL_SETTINGS_FILE "${PROJECT_BINARY_DIR}/settings/settings.json")
configure_file("${SHELL_SETTINGS}" "${SHELL_SETTINGS_FILE}" COPYONLY)

# The header is private to the folders that compile the settings in (it is not
# installed: the keys stay inside the built library).
configure_file("${PROJECT_SOURCE_DIR}/cmake/BuildSettings.h.in"
               "${PROJECT_BINARY_DIR}/generated/BuildSettings.h" @ONLY)
add_library(shell_settings INTERFACE)
target_include_directories(shell_settings INTERFACE "$<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>")
