# Compile options for the project's own targets (third-party code is untouched).
function(shell_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-unused-parameter)
  if(SHELL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# One static library per source folder. Shell folders call each other in both
# directions (the launch drives the version check, the check moves the launch's
# loading bar), which CMake allows between static libraries.
function(shell_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  shell_target_options(${target})
endfunction()

# One GoogleTest executable; tests are discovered so `ctest -R Name` selects one.
function(shell_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
    SHELL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" SHELL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  shell_target_options(${target})
  # Test discovery flattens list values, so several labels travel as one joined
  # label ("jvm-e2e"); `ctest -L` takes a regular expression, so -L jvm and -L e2e
  # both select it.
  string(REPLACE ";" "-" _labels "${ARG_LABELS}")
  # NO_PRETTY_VALUES: a parameter without a printer would otherwise put its byte
  # dump into the test's name; the case's own name stays.
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES LABELS "${_labels}")
endfunction()

# A source folder's library from every .cpp in it (new files join on the next
# build). A folder without sources yet is an interface target so others can link it.
function(shell_folder_library target)
  cmake_parse_arguments(ARG "" "" "PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_sources)
    shell_library(${target} SOURCES ${_sources})
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC_LIBS})
  endif()
endfunction()
