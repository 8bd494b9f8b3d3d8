/*
 * The 64-bit-time stat record of a 32-bit board, for the device layer.
 * vdev_stat.cpp sees the C library's plain names and records (it defines those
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

/* A program built with _TIME_BITS=64 reaches glob as __glob64_time64, with a
 * 64-bit-time stat record in its callbacks: it is given the device layer's
 * directory functions, as glob and glob64 are in vdev_dir.cpp, so that its
 * globs of /dev find the board's nodes. Only 32-bit boards have the name. */
#if defined(__USE_TIME_BITS64)
#include <dirent.h>
#include <dlfcn.h>
#include <glob.h>

#include "vdev_parts.h"

namespace {

using glob_t64_fn = int (*)(const char *, int, int (*)(const char *, int), glob64_t *);

void *listing_open(const char *path)
{
    return opendir(path);
}
struct dirent64 *listing_read(void *dir)
{
    return readdir64(static_cast<DIR *>(dir));
}
void listing_close(void *dir)
{
    closedir(static_cast<DIR *>(dir));
}
/* In this file stat64 and lstat64 are the 64-bit-time entries, which the
 * device layer answers for its nodes. */
int node_stat(const char *path, struct stat64 *st)
{
    return stat64(path, st);
}
int node_lstat(const char *path, struct stat64 *st)
{
    return lstat64(path, st);
}

} // namespace

extern "C" VDEV_ENTRY int __glob64_time64(const char *pattern, int flags, int (*errfunc)(const char *, int), glob64_t *pglob)
{
    if (vdev_parts::early())
        return vdev_parts::early_call<int (*)(const char *, int, int (*)(const char *, int), glob64_t *)>("__glob64_time64", pattern, flags, errfunc, pglob);
    static glob_t64_fn next = reinterpret_cast<glob_t64_fn>(dlsym(RTLD_NEXT, "__glob64_time64"));
    if (next == nullptr)
        return GLOB_NOSPACE;
    if (pglob != nullptr && (flags & GLOB_ALTDIRFUNC) == 0) {
        pglob->gl_opendir = listing_open;
        pglob->gl_readdir = listing_read;
        pglob->gl_closedir = listing_close;
        pglob->gl_stat = node_stat;
        pglob->gl_lstat = node_lstat;
        flags |= GLOB_ALTDIRFUNC;
    }
    return next(pattern, flags, errfunc, pglob);
}
#endif
