# Cross build for arm64 Linux (preset arm64): Debian's aarch64-linux-gnu
# compiler over the sysroot that scripts/bootstrap-arm64 makes, tests run
# through qemu's user-mode emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(SHELL_ARM64_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/sysroot-arm64" CACHE PATH
    "arm64 sysroot (scripts/bootstrap-arm64)")
get_filename_component(SHELL_ARM64_SYSROOT "${SHELL_ARM64_SYSROOT}" ABSOLUTE)
if(NOT EXISTS "${SHELL_ARM64_SYSROOT}/.complete")
  message(FATAL_ERROR "No arm64 sysroot in ${SHELL_ARM64_SYSROOT}: run scripts/bootstrap-arm64")
endif()

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_SYSROOT "${SHELL_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${SHELL_ARM64_SYSROOT}")
# Programs (javac, jar, the host's tools) from the host; libraries and headers
# only from the sysroot.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The libraries' own dependencies (libcurl's nghttp2, ...) are found inside the sysroot.
set(_arm64_libs "${SHELL_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu:${SHELL_ARM64_SYSROOT}/lib/aarch64-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_arm64_libs}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_arm64_libs}")

# pkg-config reads the sysroot's .pc files and prefixes their paths.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${SHELL_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${SHELL_ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${SHELL_ARM64_SYSROOT}")

# The arm64 JDK of the sysroot for jni.h and libjvm (the host's javac builds the jars).
set(_arm64_jdk "${SHELL_ARM64_SYSROOT}/usr/lib/jvm/java-17-openjdk-arm64")
set(JAVA_INCLUDE_PATH "${_arm64_jdk}/include" CACHE PATH "")
set(JAVA_INCLUDE_PATH2 "${_arm64_jdk}/include/linux" CACHE PATH "")
set(JAVA_AWT_INCLUDE_PATH "${_arm64_jdk}/include" CACHE PATH "")
set(JAVA_JVM_LIBRARY "${_arm64_jdk}/lib/server/libjvm.so" CACHE FILEPATH "")
# Nothing links AWT; FindJNI without components still asks for a library.
set(JAVA_AWT_LIBRARY "${_arm64_jdk}/lib/libawt.so" CACHE FILEPATH "")

# ctest (and test discovery) run arm64 programs through qemu with the sysroot's
# loader and libraries; the programs the tests start themselves go through the
# binfmt_misc registration, with QEMU_LD_PREFIX set by the arm64 test preset.
find_program(SHELL_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${SHELL_QEMU_AARCH64};-L;${SHELL_ARM64_SYSROOT}")
