# A build that ships (the release build type, the Android library) must not use content
# lists unsigned without saying so: with an empty "ListPublicKey" the configure stops unless
# SHELL_ALLOW_UNSIGNED_LISTS is on.
#
# shell_check_list_key(<json text> <file name for messages> <release?> <android?> <allowed?>)
#
# As a script (the settings check runs it this way):
#   cmake -DSETTINGS_FILE=<file> -DRELEASE=ON|OFF -DANDROID=ON|OFF -DALLOW=ON|OFF -P ShellUnsignedCheck.cmake

function(shell_check_list_key json file release android allowed)
  string(JSON _key ERROR_VARIABLE _err GET "${json}" shell ListPublicKey)
  if(_err)
    set(_key "")
  endif()
  string(STRIP "${_key}" _key)
  if(NOT _key STREQUAL "" OR allowed)
    return()
  endif()
  set(_what "")
  if(release)
    set(_what "a release build")
  endif()
  if(android)
    if(_what)
      string(APPEND _what " and ")
    endif()
    string(APPEND _what "the Android library")
  endif()
  if(_what)
    message(FATAL_ERROR "Build settings ${file}: \"shell\".\"ListPublicKey\" is empty, so ${_what} "
                        "would use content lists unsigned (anyone in the network path could change "
                        "the hot-update code). Put the list key's public half there (README, "
                        "\"Signed content lists\"), or configure with -DSHELL_ALLOW_UNSIGNED_LISTS=ON "
                        "to build one that takes unsigned lists on purpose.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  file(READ "${SETTINGS_FILE}" _json)
  shell_check_list_key("${_json}" "${SETTINGS_FILE}" "${RELEASE}" "${ANDROID}" "${ALLOW}")
endif()
