# The shell's folders stand in one dependency order and include only downward:
#   platform < base < sdk < net < versioning < bundles < hot < launch
# Inside platform the sub-folders include only what their library targets link
# (crypto below engine, engine below json, http and java; script on engine and json; the test doubles in
# testing on all but script), and no shell folder includes the test doubles.
# Only platform includes system or third-party headers: a shell folder's
# #include <...> names a C++ standard library header, and its #include "..." a
# folder of the order, a header beside it or a generated one (GENERATED_DIR).
# Fails naming every fault.
#   cmake -DSOURCE_DIR=<repo>/src [-DGENERATED_DIR=<build>/generated] -P CheckLayers.cmake
cmake_policy(VERSION 3.20)
set(_order platform base sdk net versioning bundles hot launch)

# platform/<sub>: the sub-folders each may include besides itself.
set(_platform_crypto "")
set(_platform_engine crypto)
set(_platform_json engine)
set(_platform_http engine)
set(_platform_java engine)
set(_platform_script engine json)
set(_platform_testing crypto engine json http java)
set(_platform_subs crypto engine json http java script testing)
list(JOIN _order " < " _order_text)
list(JOIN _platform_subs ", " _subs_text)
foreach(_sub IN LISTS _platform_subs)
  list(JOIN _platform_${_sub} ", " _below)
  set(_platform_${_sub}_text "itself")
  if(_below)
    string(APPEND _platform_${_sub}_text " and ${_below}")
  endif()
endforeach()
set(_platform_test_only testing)

set(_std_headers
  algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat
  charconv chrono cinttypes climits clocale cmath codecvt compare complex concepts
  condition_variable coroutine csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib
  cstring ctime cuchar cwchar cwctype deque exception execution expected filesystem
  format forward_list fstream functional future initializer_list iomanip ios iosfwd
  iostream istream iterator latch limits list locale map memory memory_resource mutex
  new numbers numeric optional ostream print queue random ranges ratio regex
  scoped_allocator semaphore set shared_mutex source_location span spanstream sstream
  stack stacktrace stdexcept stop_token streambuf string string_view syncstream
  system_error thread tuple type_traits typeindex typeinfo unordered_map unordered_set
  utility valarray variant vector version)

file(GLOB _folders LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
set(_faults "")
macro(_fault why)
  file(RELATIVE_PATH _rel "${SOURCE_DIR}" "${_file}")
  string(STRIP "${_line}" _shown)
  list(APPEND _faults "src/${_rel}: ${_shown} (${why})")
endmacro()

foreach(_folder IN LISTS _folders)
  if(NOT IS_DIRECTORY "${SOURCE_DIR}/${_folder}")
    continue()
  endif()
  list(FIND _order "${_folder}" _rank)
  if(_rank EQUAL -1)
    list(APPEND _faults "src/${_folder}/ is no folder of the order (${_order_text})")
    continue()
  endif()
  file(GLOB_RECURSE _files "${SOURCE_DIR}/${_folder}/*.h" "${SOURCE_DIR}/${_folder}/*.hpp"
       "${SOURCE_DIR}/${_folder}/*.cpp")
  foreach(_file IN LISTS _files)
    get_filename_component(_dir "${_file}" DIRECTORY)
    set(_sub "")
    if(_folder STREQUAL "platform")
      file(RELATIVE_PATH _inside "${SOURCE_DIR}/platform" "${_file}")
      string(REGEX MATCH "^[^/]+/" _sub "${_inside}")
      string(REPLACE "/" "" _sub "${_sub}")
      list(FIND _platform_subs "${_sub}" _sub_rank)
      if(_sub_rank EQUAL -1)
        set(_line "")
        _fault("platform/${_sub} is no platform sub-folder (${_subs_text})")
        continue()
      endif()
    endif()
    file(STRINGS "${_file}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(_line IN LISTS _includes)
      if(_line MATCHES "<([^>]+)>")
        set(_header "${CMAKE_MATCH_1}")
        if(NOT _folder STREQUAL "platform")
          list(FIND _std_headers "${_header}" _known)
          if(_known EQUAL -1)
            _fault("only platform includes system or third-party headers")
          endif()
        endif()
        continue()
      endif()
      if(NOT _line MATCHES "\"([^\"]+)\"")
        continue()
      endif()
      set(_header "${CMAKE_MATCH_1}")
      if(NOT _header MATCHES "^([^/]+)/")
        if(NOT EXISTS "${_dir}/${_header}" AND
           (NOT GENERATED_DIR OR NOT EXISTS "${GENERATED_DIR}/${_header}"))
          _fault("neither beside it nor generated: a system or third-party header?")
        endif()
        continue()
      endif()
      set(_target "${CMAKE_MATCH_1}")
      list(FIND _order "${_target}" _target_rank)
      if(_target_rank GREATER _rank OR _target_rank EQUAL -1)
        _fault("${_folder} may include only folders below it")
        continue()
      endif()
      if(NOT _target STREQUAL "platform")
        continue()
      endif()
      string(REGEX MATCH "^platform/([^/]+)/" _m "${_header}")
      set(_target_sub "${CMAKE_MATCH_1}")
      list(FIND _platform_subs "${_target_sub}" _known)
      if(_known EQUAL -1)
        _fault("no platform sub-folder (${_subs_text})")
      elseif(_sub STREQUAL "")
        if(_target_sub IN_LIST _platform_test_only)
          _fault("the test doubles are for tests only")
        endif()
      elseif(NOT _target_sub STREQUAL _sub AND NOT _target_sub IN_LIST _platform_${_sub})
        _fault("platform/${_sub} may include only ${_platform_${_sub}_text}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(_faults)
  list(JOIN _faults "\n  " _list)
  message(FATAL_ERROR "includes against the layers:\n  ${_list}")
endif()
