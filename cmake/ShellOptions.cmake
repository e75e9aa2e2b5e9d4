# Compile options for the project's own targets (third-party code is untouched).
function(shell_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-unused-parameter)
  if(SHELL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# In a libc++ build, a target (and what links it) built against libstdc++: Debian's
# cpp-httplib is compiled with libstdc++, so the reference server and the pieces of
# ours it links keep that standard library.
function(shell_keep_libstdcxx target)
  target_compile_options(${target} PUBLIC -stdlib=libstdc++)
  target_link_options(${target} PUBLIC -stdlib=libstdc++)
endfunction()

# One static library per source folder; the folders link one way only (see the
# top-level CMakeLists and tests/layers). Headers are included in their
# source-relative form ("launch/GameEntry.h"), from src/ in the build tree and
# from include/startup-shell/ once installed.
function(shell_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/startup-shell>)
  shell_target_options(${target})
endfunction()

# One GoogleTest executable; tests are discovered so `ctest -R Name` selects one.
function(shell_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock shell_test_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
    SHELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" SHELL_BINARY_DIR="${PROJECT_BINARY_DIR}")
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
# Folder libraries are the installed package's components (StartupShell::launch
# for shell_launch); TEST_ONLY ones (the test doubles) are not installed.
function(shell_folder_library target)
  cmake_parse_arguments(ARG "TEST_ONLY" "" "PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_sources)
    shell_library(${target} SOURCES ${_sources})
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/startup-shell>)
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC_LIBS})
  endif()
  if(NOT ARG_TEST_ONLY)
    string(REGEX REPLACE "^shell_" "" _component "${target}")
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${_component})
    add_library(StartupShell::${_component} ALIAS ${target})
    set_property(GLOBAL APPEND PROPERTY SHELL_COMPONENT_TARGETS ${target})
  endif()
endfunction()

# StartupShell::shell, the one target a game links: every shell folder and the
# platform pieces under it.
function(shell_umbrella_library)
  get_property(_components GLOBAL PROPERTY SHELL_COMPONENT_TARGETS)
  add_library(shell INTERFACE)
  set_target_properties(shell PROPERTIES EXPORT_NAME shell)
  target_link_libraries(shell INTERFACE ${_components})
  add_library(StartupShell::shell ALIAS shell)
endfunction()

# A tool's default file follows the tool: compile definitions <macro>_INSTALLED
# (`installed`, relative to the install prefix) and <macro>_BUILT (`built`, a
# build-tree path), both relative to the directory the current folder's
# executables are built in, for toolcli::ResolveBesideExecutable.
function(shell_default_beside_executable target macro installed built)
  set(_exe_dir "${CMAKE_CURRENT_BINARY_DIR}")
  if(CMAKE_RUNTIME_OUTPUT_DIRECTORY)
    set(_exe_dir "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  endif()
  file(RELATIVE_PATH _installed "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_PREFIX}/${installed}")
  file(RELATIVE_PATH _built "${_exe_dir}" "${built}")
  target_compile_definitions(${target} PRIVATE
    ${macro}_INSTALLED="${_installed}" ${macro}_BUILT="${_built}")
endfunction()
