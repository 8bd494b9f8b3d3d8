# 32-bit ARM Linux hosts (hard-float), built with Debian's cross compiler
# (g++-arm-linux-gnueabihf) and run under qemu-user (qemu-arm).
#
# Built with a 64-bit time_t and file offsets, as current distributions build
# for this target: the C library then routes ioctl through __ioctl_time64,
# and that is the path the virtual board's device layer must answer.
set(MELVO_TARGET_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(MELVO_TARGET_FLAGS "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
