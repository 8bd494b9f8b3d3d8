/*
 * The 64-bit-time stat record of a 32-bit board, for the device layer.
 * vdev.cpp sees the C library's plain names and records (it defines those
 * names itself); a program built with _TIME_BITS=64 hands its stat calls a
 * record of another layout, which only a file built that way can name.
 */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64

#include <sys/stat.h>

void vdev_patch_time64_stat(void *record, unsigned long long rdev)
{
    struct stat *st = static_cast<struct stat *>(record);
    st->st_mode = static_cast<mode_t>((st->st_mode & ~S_IFMT) | S_IFCHR);
    st->st_rdev = static_cast<dev_t>(rdev);
}
