# Cases of the configure-time check of a shipping build without a list key
# (ShellUnsignedCheck.cmake), each run as its own cmake script.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/CheckCase.cmake")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(_failures 0)
set(_case 0)
# check(<shell members> <release> <android> <allow> <1: configures, 0: stops> [texts the output holds])
function(check members release android allow ok)
  math(EXPR _n "${_case} + 1")
  set(_case ${_n} PARENT_SCOPE)
  set(_file "${WORK_DIR}/case${_n}.json")
  file(WRITE "${_file}" "{\"shell\": {${members}}}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSETTINGS_FILE=${_file} -DRELEASE=${release} -DANDROID=${android}
            -DALLOW=${allow} -P ${CMAKE_CURRENT_LIST_DIR}/ShellUnsignedCheck.cmake
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  check_case_verdict("${members} release=${release} android=${android} allow=${allow}" "${_rc}"
                     "${_out}${_err}" ${ok} ${ARGN})
endfunction()

set(_key [["ListPublicKey": "MCowBQYDK2VwAyEA"]])
check([["ListPublicKey": ""]] ON OFF OFF 0 "ListPublicKey" "release" "unsigned" "SHELL_ALLOW_UNSIGNED_LISTS=ON")
check([["ListPublicKey": ""]] OFF ON OFF 0 "Android")
check([["ListPublicKey": "  "]] ON ON OFF 0 "release" "Android")
check([["PackageId": "p"]] ON OFF OFF 0 "empty")
check([["ListPublicKey": ""]] ON ON ON 1)
check([["ListPublicKey": ""]] OFF OFF OFF 1)
check("${_key}" ON ON OFF 1)

if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} of ${_case} unsigned-build cases failed")
endif()
