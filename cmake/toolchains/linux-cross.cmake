# Shared part of the ARM cross toolchains: MELVO_TARGET_TRIPLE names the
# Debian triple, MELVO_TARGET_FLAGS adds flags for every C and C++ file.
#
# There is no binfmt handler on the build machines, so ctest starts each test
# program through qemu-user itself. -L points qemu at the target's loader and
# C library; -E LD_LIBRARY_PATH keeps the target program on those libraries
# even where multiarch target libraries are installed too (a mismatched C
# library hangs or crashes threaded tests). LeakSanitizer cannot run under
# qemu's ptrace-like control, so a sanitizer build leaves leak checks out.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${MELVO_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MELVO_TARGET_TRIPLE}-g++)
set(CMAKE_C_FLAGS_INIT "${MELVO_TARGET_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${MELVO_TARGET_FLAGS}")

set(CMAKE_FIND_ROOT_PATH /usr/${MELVO_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(_melvo_qemu qemu-aarch64)
else()
    set(_melvo_qemu qemu-arm)
endif()
find_program(MELVO_QEMU ${_melvo_qemu})
if(MELVO_QEMU)
    # The sanitizers read their options from /proc/self/environ, which
    # under qemu is the emulator's own: set them for qemu itself.
    find_program(MELVO_ENV env REQUIRED)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        ${MELVO_ENV} ASAN_OPTIONS=detect_leaks=0
        ${MELVO_QEMU} -L /usr/${MELVO_TARGET_TRIPLE}
        -E LD_LIBRARY_PATH=/usr/${MELVO_TARGET_TRIPLE}/lib)
endif()

# The host's GoogleTest is built for the host: build the target's own from
# the sources of Debian's googletest package.
set(MELVO_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to build for the target")
