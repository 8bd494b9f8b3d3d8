# 64-bit ARM Linux hosts, built with Debian's cross compiler
# (g++-aarch64-linux-gnu) and run under qemu-user (qemu-aarch64).
set(MELVO_TARGET_TRIPLE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
