# Turns the build settings file (settings/*.json) into a generated header, so
# no key or address is a literal in the sources.
file(READ "${SHELL_SETTINGS}" _settings_json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${SHELL_SETTINGS}")

string(JSON _count LENGTH "${_settings_json}" shell)
set(SHELL_SETTINGS_BODY "")
math(EXPR _last "${_count} - 1")
foreach(i RANGE ${_last})
  string(JSON _name MEMBER "${_settings_json}" shell ${i})
  string(JSON _value GET "${_settings_json}" shell ${_name})
  string(REPLACE "\\" "\\\\" _value "${_value}")
  string(REPLACE "\"" "\\\"" _value "${_value}")
  string(REPLACE "\n" "\\n" _value "${_value}")
  string(APPEND SHELL_SETTINGS_BODY "inline constexpr std::string_view ${_name} = \"${_value}\";\n")
  set(SHELL_SETTING_${_name} "${_value}" CACHE INTERNAL "")
  set(_have_${_name} TRUE)
endforeach()
# Optional settings: a settings file written before they existed still builds.
if(NOT _have_ListPublicKey)
  string(APPEND SHELL_SETTINGS_BODY "inline constexpr std::string_view ListPublicKey = \"\";\n")
endif()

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
