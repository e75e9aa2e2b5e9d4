# The numeric build settings: absent keys take their defaults, configured values
# reach the generated header, and a value that is no whole number or lies out of
# its range stops the configure with a message naming the key and the range.
#   cmake -DWORK_DIR=<dir> -P CheckShellSettings.cmake
cmake_minimum_required(VERSION 3.25)
set(_body_script "${CMAKE_CURRENT_LIST_DIR}/ShellSettingsBody.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/CheckCase.cmake")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(_failures 0)
set(_case 0)

# check(<shell block members> <expected exit: 0 or 1> <text the output must hold>...)
function(check members ok)
  math(EXPR _n "${_case} + 1")
  set(_case ${_n} PARENT_SCOPE)
  set(_file "${WORK_DIR}/case${_n}.json")
  file(WRITE "${_file}" "{\"shell\": {${members}}, \"desktop\": {}}")
  file(REMOVE "${WORK_DIR}/case${_n}.h")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -DSETTINGS_FILE=${_file} -DOUTPUT=${WORK_DIR}/case${_n}.h
            -P "${_body_script}"
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  set(_text "${_err}")
  if(EXISTS "${WORK_DIR}/case${_n}.h")
    file(READ "${WORK_DIR}/case${_n}.h" _text)
  endif()
  check_case_verdict("${members}" "${_rc}" "${_text}" ${ok} ${ARGN})
endfunction()

# An older file without the keys builds with the defaults.
check([["PackageId": "p"]] 1
  "inline constexpr std::string_view PackageId = \"p\";"
  "DownloadConcurrency = 8;" "DownloadLookahead = 56;" "HashThreads = 0;" "ScriptMemoryLimitMiB = 1024;"
  "ScriptInstructionLimit = 500000000;" "ListPublicKey = \"\";" "AnswerPublicKey = \"\";" "MaxAnswerBytes = 1048576;"
  "MaxListBytes = 67108864;" "MaxSignatureBytes = 65536;" "StorageReserveMiB = 64;")
check([["MaxListBytes": 4294967296, "StorageReserveMiB": 0]] 1 "MaxListBytes = 4294967296;"
  "StorageReserveMiB = 0;")
check([["MaxAnswerBytes": 1023]] 0 [["MaxAnswerBytes" must be a whole number from 1024 to 1073741824]])
check([["MaxSignatureBytes": 16777217]] 0 [["MaxSignatureBytes" must be a whole number from 256 to 16777216]])
# Configured values, the bounds included, reach the header.
check([["DownloadConcurrency": 1, "HashThreads": 256, "ScriptMemoryLimitMiB": 16, "ScriptInstructionLimit": 1000000000000]] 1
  "DownloadConcurrency = 1;" "HashThreads = 256;" "ScriptMemoryLimitMiB = 16;"
  "ScriptInstructionLimit = 1000000000000;")
check([["DownloadConcurrency": 64, "HashThreads": 0]] 1 "DownloadConcurrency = 64;" "HashThreads = 0;")
check([["DownloadLookahead": 0]] 1 "DownloadLookahead = 0;")
check([["DownloadLookahead": 1025]] 0 [["DownloadLookahead" must be a whole number from 0 to 1024]])
# Refused, with the key and its range named.
set(_c [["DownloadConcurrency" must be a whole number from 1 to 64]])
check([["DownloadConcurrency": 0]] 0 "${_c}" "not 0 (a JSON number)")
check([["DownloadConcurrency": 65]] 0 "${_c}")
check([["DownloadConcurrency": -1]] 0 "${_c}")
check([["DownloadConcurrency": 2.5]] 0 "${_c}")
check([["DownloadConcurrency": "8"]] 0 "${_c}" "(a JSON string)")
check([["DownloadConcurrency": true]] 0 "${_c}")
check([["HashThreads": 257]] 0 [["HashThreads" must be a whole number from 0 to 256]])
check([["ScriptMemoryLimitMiB": 15]] 0 [["ScriptMemoryLimitMiB" must be a whole number from 16 to 65536]])
check([["ScriptInstructionLimit": 99999999999999999999]] 0 [["ScriptInstructionLimit" must be a whole number]])

if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} of ${_case} settings cases failed")
endif()
