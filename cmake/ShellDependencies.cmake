# The third-party libraries (Debian packages, see scripts/bootstrap). The same
# list is looked up again by the installed config (StartupShellConfig.cmake.in):
# the shell's static libraries carry them as link dependencies.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
# libzip via pkg-config: Debian's CMake config wants its command-line tools installed.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET GLOBAL libzip)
pkg_check_modules(LUA REQUIRED IMPORTED_TARGET GLOBAL lua5.4)
# JVM only: the headless JDK has no AWT library, which the default components ask for.
find_package(JNI REQUIRED COMPONENTS JVM)

if(SHELL_FMT_HEADER_ONLY)
  set(SHELL_FMT_TARGET fmt::fmt-header-only)
else()
  set(SHELL_FMT_TARGET fmt::fmt)
endif()

if(SHELL_BUILD_TOOLS OR SHELL_BUILD_PLAYER)
  find_package(CLI11 REQUIRED)
endif()
if(SHELL_BUILD_PLAYER)
  # The player's window: SDL2, its text with SDL2_ttf, its screenshots with libpng.
  pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET GLOBAL sdl2 SDL2_ttf)
  find_package(PNG REQUIRED)
endif()
if(SHELL_BUILD_JAVA)
  find_package(Java 17 REQUIRED COMPONENTS Development)
  include(UseJava)
endif()

# GoogleTest: the installed one, or built here from sources (its libraries must
# match the standard library the tree is built with).
macro(shell_find_gtest)
  if(SHELL_GTEST_SOURCE_DIR)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(${SHELL_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    foreach(_t gtest gmock gtest_main gmock_main)
      if(NOT TARGET GTest::${_t})
        add_library(GTest::${_t} ALIAS ${_t})
      endif()
    endforeach()
  else()
    find_package(GTest REQUIRED)
  endif()
endmacro()
