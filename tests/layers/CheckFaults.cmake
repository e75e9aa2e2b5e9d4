# Runs the layer check on a fixture tree and expects it to fail naming exactly the
# faults planted there, so a check that stopped seeing one of them fails too.
#   cmake -DCHECK=<CheckLayers.cmake> -DFIXTURE=<tree> -P CheckFaults.cmake
set(_expected
  "src/base/Setting.h: #include <unistd.h>"
  "src/base/Setting.h: #include \"versioning/Check.h\""
  "src/extra/ is no folder of the order"
  "src/platform/engine/Low.h: #include \"platform/http/Up.h\""
  "src/platform/http/Up.h: #include \"platform/json/Value.h\""
  "src/platform/script/Runtime.cpp: #include \"platform/testing/Fake.h\""
  "src/versioning/Check.cpp: #include <sys/stat.h>"
  "src/versioning/Check.cpp: #include   <nlohmann/json.hpp>"
  "src/versioning/Check.cpp: #include \"lua.h\""
  "src/versioning/Check.cpp: #include \"platform/testing/Fake.h\""
  "src/versioning/Check.cpp: #include \"platform/widgets/Panel.h\"")
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${FIXTURE} -P ${CHECK}
                RESULT_VARIABLE _rc ERROR_VARIABLE _out OUTPUT_VARIABLE _stdout)
if(_rc EQUAL 0)
  message(FATAL_ERROR "the layer check passed a tree with planted faults")
endif()
string(REPLACE "\n" ";" _lines "${_out}")
set(_found "")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^    (src/.*)$")
    string(REGEX REPLACE " \\([^()]*\\)$" "" _fault "${CMAKE_MATCH_1}")
    string(REGEX REPLACE " \\(.*$" "" _fault "${_fault}")
    list(APPEND _found "${_fault}")
  endif()
endforeach()
list(SORT _found)
list(SORT _expected)
if(NOT _found STREQUAL _expected)
  list(JOIN _found "\n  " _f)
  list(JOIN _expected "\n  " _e)
  message(FATAL_ERROR "the layer check named\n  ${_f}\nwhere the fixture plants\n  ${_e}\n(all of its output:\n${_out})")
endif()
