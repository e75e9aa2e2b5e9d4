# The body of the generated BuildSettings.h from the "shell" block of a build
# settings file: text keys become std::string_view constants, the numeric keys
# below become integer constants after a check of their range.
#
# As a script (the settings check runs it this way on small files):
#   cmake -DSETTINGS_FILE=<file> -DOUTPUT=<file> -P ShellSettingsBody.cmake
# writes the body to OUTPUT, or fails with the same message as a configure.

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# Numeric keys: lowest;highest;value when the key is absent (a settings file
# written before the key existed still builds).
set(_shell_number_DownloadConcurrency "1;64;8")         # files in flight at once
set(_shell_number_DownloadLookahead "0;1024;56")        # files asked for behind those in flight
set(_shell_number_HashThreads "0;256;0")                # hashing threads, 0 = one per core
set(_shell_number_ScriptMemoryLimitMiB "16;65536;1024") # memory of the script runtime
set(_shell_number_ScriptInstructionLimit "1000000;1000000000000;500000000")  # per call
set(_shell_number_MaxAnswerBytes "1024;1073741824;1048576")       # the version query's answer
set(_shell_number_MaxListBytes "1024;4294967296;67108864")         # a content list
set(_shell_number_MaxSignatureBytes "256;16777216;65536")          # a list's signature file
set(_shell_number_StorageReserveMiB "0;1048576;64")                # kept free by downloads
set(_shell_number_keys DownloadConcurrency DownloadLookahead HashThreads ScriptMemoryLimitMiB ScriptInstructionLimit
    MaxAnswerBytes MaxListBytes MaxSignatureBytes StorageReserveMiB)

# shell_settings_body(<json text> <file name for messages> <out var>)
function(shell_settings_body json file out)
  string(JSON _count ERROR_VARIABLE _err LENGTH "${json}" shell)
  if(_err)
    message(FATAL_ERROR "Build settings ${file}: no \"shell\" block (${_err})")
  endif()
  set(_body "")
  set(_have "")
  if(_count GREATER 0)
    math(EXPR _last "${_count} - 1")
    foreach(i RANGE ${_last})
      string(JSON _name MEMBER "${json}" shell ${i})
      string(JSON _value GET "${json}" shell ${_name})
      list(APPEND _have ${_name})
      if(DEFINED _shell_number_${_name})
        list(GET _shell_number_${_name} 0 _low)
        list(GET _shell_number_${_name} 1 _high)
        string(JSON _type TYPE "${json}" shell ${_name})
        string(TOLOWER "${_type}" _type)
        if(NOT _type STREQUAL "number" OR NOT _value MATCHES "^[0-9]+$"
           OR _value LESS _low OR _value GREATER _high)
          message(FATAL_ERROR "Build settings ${file}: \"shell\".\"${_name}\" must be a whole "
                              "number from ${_low} to ${_high} (a JSON number), not ${_value} (a JSON ${_type})")
        endif()
        string(APPEND _body "inline constexpr long long ${_name} = ${_value};\n")
        continue()
      endif()
      string(REPLACE "\\" "\\\\" _value "${_value}")
      string(REPLACE "\"" "\\\"" _value "${_value}")
      string(REPLACE "\n" "\\n" _value "${_value}")
      string(APPEND _body "inline constexpr std::string_view ${_name} = \"${_value}\";\n")
      if(NOT CMAKE_SCRIPT_MODE_FILE)
        set(SHELL_SETTING_${_name} "${_value}" CACHE INTERNAL "")
      endif()
    endforeach()
  endif()
  # Optional settings: a settings file written before they existed still builds.
  foreach(_name ListPublicKey AnswerPublicKey)
    if(NOT _name IN_LIST _have)
      string(APPEND _body "inline constexpr std::string_view ${_name} = \"\";\n")
    endif()
  endforeach()
  if(NOT "BuildTarget" IN_LIST _have)
    string(APPEND _body "inline constexpr std::string_view BuildTarget = \"android\";\n")
  endif()
  foreach(_name IN LISTS _shell_number_keys)
    if(NOT _name IN_LIST _have)
      list(GET _shell_number_${_name} 2 _default)
      string(APPEND _body "inline constexpr long long ${_name} = ${_default};\n")
    endif()
  endforeach()
  set(${out} "${_body}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  file(READ "${SETTINGS_FILE}" _json)
  shell_settings_body("${_json}" "${SETTINGS_FILE}" _out)
  file(WRITE "${OUTPUT}" "${_out}")
endif()
