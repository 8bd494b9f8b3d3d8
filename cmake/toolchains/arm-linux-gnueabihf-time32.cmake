# 32-bit ARM Linux hosts (hard-float) with the C library's default 32-bit
# time_t and file offsets, as Debian 12 armhf and most 32-bit gateway images
# build their programs: the library, the virtual board and the suite are
# built the way such a host's own programs are, so the plain (non-_time64)
# entries of the C library and of libmelvo are the ones that run.
set(MELVO_TARGET_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(MELVO_TARGET_FLAGS "")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
