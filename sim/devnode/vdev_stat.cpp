/*
 * The stat, access and xattr families of the device layer: a declared node
 * looks like the character device it stands for (its device number), the
 * board's devices this board lacks look absent, everything else is the
 * host's.
 */
/* This file defines the C library's own names: it must see their plain
 * declarations, not the fortified or 64-bit redirected ones. */
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include "vdev.h"
#include "vdev_parts.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <glob.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>


#if __TIMESIZE == 32
/* The 64-bit-time stat record of a 32-bit board, patched by vdev_time64.cpp,
 * which alone is built to name it. */
struct __stat64_t64;
void vdev_patch_time64_stat(void *record, unsigned long long rdev);
#endif

using namespace vdev_parts;

namespace {

using stat_fn = int (*)(const char *, struct stat *);
using stat64_fn = int (*)(const char *, struct stat64 *);
using fstat_fn = int (*)(int, struct stat *);
using fstat64_fn = int (*)(int, struct stat64 *);
using fstatat_fn = int (*)(int, const char *, struct stat *, int);
using fstatat64_fn = int (*)(int, const char *, struct stat64 *, int);
using statx_fn = int (*)(int, const char *, int, unsigned int, struct statx *);
using access_fn = int (*)(const char *, int);
using faccessat_fn = int (*)(int, const char *, int, int);
std::atomic<stat_fn> next_stat{nullptr}, next_lstat{nullptr};
std::atomic<stat64_fn> next_stat64{nullptr}, next_lstat64{nullptr};
std::atomic<fstat_fn> next_fstat{nullptr};
std::atomic<fstat64_fn> next_fstat64{nullptr};
std::atomic<fstatat_fn> next_fstatat{nullptr};
std::atomic<fstatat64_fn> next_fstatat64{nullptr};
std::atomic<statx_fn> next_statx{nullptr};
std::atomic<access_fn> next_access{nullptr}, next_euidaccess{nullptr};
std::atomic<faccessat_fn> next_faccessat{nullptr};
using getxattr_fn = ssize_t (*)(const char *, const char *, void *, size_t);
using listxattr_fn = ssize_t (*)(const char *, char *, size_t);
std::atomic<getxattr_fn> next_getxattr{nullptr}, next_lgetxattr{nullptr};
std::atomic<listxattr_fn> next_listxattr{nullptr}, next_llistxattr{nullptr};

/* ---------------------------------------------------------------- stat and access
 *
 * The C library fills a node's record from /dev/null (a character device
 * with its owner, times and permissions), for its path and its descriptor
 * alike, and only the device number is set to the node's own. A
 * redirected tty is reported as its target, the pty that answers for it. */

void patch(struct stat *st, dev_t rdev)
{
    st->st_mode = static_cast<mode_t>((st->st_mode & ~S_IFMT) | S_IFCHR);
    st->st_rdev = rdev;
}

void patch(struct stat64 *st, dev_t rdev)
{
    st->st_mode = static_cast<mode_t>((st->st_mode & ~S_IFMT) | S_IFCHR);
    st->st_rdev = rdev;
}

void patch(struct statx *st, dev_t rdev)
{
    st->stx_mode = static_cast<uint16_t>((st->stx_mode & ~S_IFMT) | S_IFCHR);
    st->stx_rdev_major = major(rdev);
    st->stx_rdev_minor = minor(rdev);
}

struct no_record {};
void patch(no_record *, dev_t) {}

#if __TIMESIZE == 32
void patch(struct __stat64_t64 *st, dev_t rdev)
{
    vdev_patch_time64_stat(st, rdev);
}
#endif

/* `call(path)` runs the C library's function on the path that stands for
 * this one; rec (if any) is patched for a node. */
template <typename Rec, typename Call>
int stat_routed(int dirfd, const char *path, bool follow, Rec *rec, Call call)
{
    lookup r = route_path_at(dirfd, path, follow);
    switch (r.how) {
    case route::redirect:
        return call(r.target);
    case route::node: {
        int rc = call("/dev/null");
        if (rc == 0 && rec != nullptr)
            patch(rec, r.rdev);
        return rc;
    }
    case route::absent:
        errno = ENOENT;
        return -1;
    case route::pass:
        break;
    }
    return call(path);
}

/* fstat of a descriptor: for one handed out for a node, the record of
 * /dev/null (`by_path`) with the node's device number, as stat of its path
 * gives; any other is the C library's (`by_fd`). */
template <typename Rec, typename ByFd, typename ByPath>
int fstat_routed(int fd, Rec *rec, ByFd by_fd, ByPath by_path)
{
    if (node_of_fd(fd) < 0)
        return by_fd();
    dev_t rdev = rdev_of_fd(fd);
    int rc = by_path("/dev/null");
    if (rc == 0 && rec != nullptr)
        patch(rec, rdev);
    return rc;
}



/* The *at calls' "the descriptor itself". */
bool empty_path(const char *path, int flags)
{
    return path != nullptr && path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0;
}

/* Extended attributes, which ls asks for its ACL and security-context
 * marks: a node has none. */
template <typename Call>
ssize_t xattr_routed(const char *path, ssize_t none, Call call)
{
    lookup r = route_path(path);
    switch (r.how) {
    case route::redirect:
        return call(r.target);
    case route::node:
        if (none < 0)
            errno = ENODATA;
        return none;
    case route::absent:
        errno = ENOENT;
        return -1;
    case route::pass:
        break;
    }
    return call(path);
}

} // namespace

extern "C" {

/* The stat and access families, each path resolved as the kernel would. */

VDEV_ENTRY int stat(const char *path, struct stat *st)
{
    if (early())
        return early_call<int (*)(const char *, struct stat *)>("stat", path, st);
    return stat_routed(AT_FDCWD, path, true, st, [&](const char *p) { return call_next(next_stat, "stat", p, st); });
}

VDEV_ENTRY int stat64(const char *path, struct stat64 *st)
{
    if (early())
        return early_call<int (*)(const char *, struct stat64 *)>("stat64", path, st);
    return stat_routed(AT_FDCWD, path, true, st, [&](const char *p) { return call_next(next_stat64, "stat64", p, st); });
}

VDEV_ENTRY int lstat(const char *path, struct stat *st)
{
    if (early())
        return early_call<int (*)(const char *, struct stat *)>("lstat", path, st);
    return stat_routed(AT_FDCWD, path, false, st, [&](const char *p) { return call_next(next_lstat, "lstat", p, st); });
}

VDEV_ENTRY int lstat64(const char *path, struct stat64 *st)
{
    if (early())
        return early_call<int (*)(const char *, struct stat64 *)>("lstat64", path, st);
    return stat_routed(AT_FDCWD, path, false, st, [&](const char *p) { return call_next(next_lstat64, "lstat64", p, st); });
}

VDEV_ENTRY int fstat(int fd, struct stat *st)
{
    if (early())
        return early_call<int (*)(int, struct stat *)>("fstat", fd, st);
    return fstat_routed(
        fd, st, [&] { return call_next(next_fstat, "fstat", fd, st); },
        [&](const char *p) { return call_next(next_stat, "stat", p, st); });
}

VDEV_ENTRY int fstat64(int fd, struct stat64 *st)
{
    if (early())
        return early_call<int (*)(int, struct stat64 *)>("fstat64", fd, st);
    return fstat_routed(
        fd, st, [&] { return call_next(next_fstat64, "fstat64", fd, st); },
        [&](const char *p) { return call_next(next_stat64, "stat64", p, st); });
}

VDEV_ENTRY int fstatat(int dirfd, const char *path, struct stat *st, int flags)
{
    if (early())
        return early_call<int (*)(int, const char *, struct stat *, int)>("fstatat", dirfd, path, st, flags);
    const int path_flags = flags & ~AT_EMPTY_PATH;
    if (empty_path(path, flags))
        return fstat_routed(
            dirfd, st, [&] { return call_next(next_fstatat, "fstatat", dirfd, path, st, flags); },
            [&](const char *p) { return call_next(next_fstatat, "fstatat", AT_FDCWD, p, st, path_flags); });
    return stat_routed(dirfd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0, st,
                       [&](const char *p) { return call_next(next_fstatat, "fstatat", dirfd, p, st, flags); });
}

VDEV_ENTRY int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags)
{
    if (early())
        return early_call<int (*)(int, const char *, struct stat64 *, int)>("fstatat64", dirfd, path, st, flags);
    const int path_flags = flags & ~AT_EMPTY_PATH;
    if (empty_path(path, flags))
        return fstat_routed(
            dirfd, st, [&] { return call_next(next_fstatat64, "fstatat64", dirfd, path, st, flags); },
            [&](const char *p) { return call_next(next_fstatat64, "fstatat64", AT_FDCWD, p, st, path_flags); });
    return stat_routed(dirfd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0, st,
                       [&](const char *p) { return call_next(next_fstatat64, "fstatat64", dirfd, p, st, flags); });
}

VDEV_ENTRY int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *st)
{
    if (early())
        return early_call<int (*)(int, const char *, int, unsigned int, struct statx *)>("statx", dirfd, path, flags, mask, st);
    const int path_flags = flags & ~AT_EMPTY_PATH;
    if (empty_path(path, flags))
        return fstat_routed(
            dirfd, st, [&] { return call_next(next_statx, "statx", dirfd, path, flags, mask, st); },
            [&](const char *p) { return call_next(next_statx, "statx", AT_FDCWD, p, path_flags, mask, st); });
    return stat_routed(dirfd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0, st,
                       [&](const char *p) { return call_next(next_statx, "statx", dirfd, p, flags, mask, st); });
}

/* Programs built against a C library older than 2.33 call these. */
VDEV_ENTRY int __xstat(int, const char *path, struct stat *st)
{
    return stat(path, st);
}

VDEV_ENTRY int __xstat64(int, const char *path, struct stat64 *st)
{
    return stat64(path, st);
}

VDEV_ENTRY int __lxstat(int, const char *path, struct stat *st)
{
    return lstat(path, st);
}

VDEV_ENTRY int __lxstat64(int, const char *path, struct stat64 *st)
{
    return lstat64(path, st);
}

VDEV_ENTRY int __fxstat(int, int fd, struct stat *st)
{
    return fstat(fd, st);
}

VDEV_ENTRY int __fxstat64(int, int fd, struct stat64 *st)
{
    return fstat64(fd, st);
}

VDEV_ENTRY int __fxstatat(int, int dirfd, const char *path, struct stat *st, int flags)
{
    return fstatat(dirfd, path, st, flags);
}

VDEV_ENTRY int __fxstatat64(int, int dirfd, const char *path, struct stat64 *st, int flags)
{
    return fstatat64(dirfd, path, st, flags);
}

#if __TIMESIZE == 32
/* 64-bit time on a 32-bit board (_TIME_BITS=64): glibc's stat calls go to
 * these names, with its 64-bit-time record, whose device number
 * vdev_time64.cpp patches (this file sees only the plain records). */
using stat_t64_fn = int (*)(const char *, struct __stat64_t64 *);
using fstat_t64_fn = int (*)(int, struct __stat64_t64 *);
using fstatat_t64_fn = int (*)(int, const char *, struct __stat64_t64 *, int);
std::atomic<stat_t64_fn> next_stat_t64{nullptr}, next_lstat_t64{nullptr};
std::atomic<fstat_t64_fn> next_fstat_t64{nullptr};
std::atomic<fstatat_t64_fn> next_fstatat_t64{nullptr};

VDEV_ENTRY int __stat64_time64(const char *path, struct __stat64_t64 *st)
{
    if (early())
        return early_call<int (*)(const char *, struct __stat64_t64 *)>("__stat64_time64", path, st);
    return stat_routed(AT_FDCWD, path, true, st,
                       [&](const char *p) { return call_next(next_stat_t64, "__stat64_time64", p, st); });
}

VDEV_ENTRY int __lstat64_time64(const char *path, struct __stat64_t64 *st)
{
    if (early())
        return early_call<int (*)(const char *, struct __stat64_t64 *)>("__lstat64_time64", path, st);
    return stat_routed(AT_FDCWD, path, false, st,
                       [&](const char *p) { return call_next(next_lstat_t64, "__lstat64_time64", p, st); });
}

VDEV_ENTRY int __fstat64_time64(int fd, struct __stat64_t64 *st)
{
    if (early())
        return early_call<int (*)(int, struct __stat64_t64 *)>("__fstat64_time64", fd, st);
    return fstat_routed(
        fd, st, [&] { return call_next(next_fstat_t64, "__fstat64_time64", fd, st); },
        [&](const char *p) { return call_next(next_stat_t64, "__stat64_time64", p, st); });
}

VDEV_ENTRY int __fstatat64_time64(int dirfd, const char *path, struct __stat64_t64 *st, int flags)
{
    if (early())
        return early_call<int (*)(int, const char *, struct __stat64_t64 *, int)>("__fstatat64_time64", dirfd, path, st, flags);
    const int path_flags = flags & ~AT_EMPTY_PATH;
    if (empty_path(path, flags))
        return fstat_routed(
            dirfd, st, [&] { return call_next(next_fstatat_t64, "__fstatat64_time64", dirfd, path, st, flags); },
            [&](const char *p) {
                return call_next(next_fstatat_t64, "__fstatat64_time64", AT_FDCWD, p, st, path_flags);
            });
    return stat_routed(dirfd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0, st, [&](const char *p) {
        return call_next(next_fstatat_t64, "__fstatat64_time64", dirfd, p, st, flags);
    });
}
#endif

VDEV_ENTRY int access(const char *path, int mode)
{
    if (early())
        return early_call<int (*)(const char *, int)>("access", path, mode);
    return stat_routed(AT_FDCWD, path, true, static_cast<no_record *>(nullptr),
                       [&](const char *p) { return call_next(next_access, "access", p, mode); });
}

VDEV_ENTRY int euidaccess(const char *path, int mode)
{
    if (early())
        return early_call<int (*)(const char *, int)>("euidaccess", path, mode);
    return stat_routed(AT_FDCWD, path, true, static_cast<no_record *>(nullptr),
                       [&](const char *p) { return call_next(next_euidaccess, "euidaccess", p, mode); });
}

VDEV_ENTRY int eaccess(const char *path, int mode)
{
    if (early())
        return early_call<int (*)(const char *, int)>("eaccess", path, mode);
    return euidaccess(path, mode);
}

VDEV_ENTRY int faccessat(int dirfd, const char *path, int mode, int flags)
{
    if (early())
        return early_call<int (*)(int, const char *, int, int)>("faccessat", dirfd, path, mode, flags);
    return stat_routed(dirfd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0, static_cast<no_record *>(nullptr),
                       [&](const char *p) { return call_next(next_faccessat, "faccessat", dirfd, p, mode, flags); });
}

VDEV_ENTRY ssize_t getxattr(const char *path, const char *name, void *value, size_t size)
{
    if (early())
        return early_call<ssize_t (*)(const char *, const char *, void *, size_t)>("getxattr", path, name, value, size);
    return xattr_routed(path, -1,
                        [&](const char *p) { return call_next_x(next_getxattr, "getxattr", p, name, value, size); });
}

VDEV_ENTRY ssize_t lgetxattr(const char *path, const char *name, void *value, size_t size)
{
    if (early())
        return early_call<ssize_t (*)(const char *, const char *, void *, size_t)>("lgetxattr", path, name, value, size);
    return xattr_routed(path, -1,
                        [&](const char *p) { return call_next_x(next_lgetxattr, "lgetxattr", p, name, value, size); });
}

VDEV_ENTRY ssize_t listxattr(const char *path, char *list, size_t size)
{
    if (early())
        return early_call<ssize_t (*)(const char *, char *, size_t)>("listxattr", path, list, size);
    return xattr_routed(path, 0,
                        [&](const char *p) { return call_next_x(next_listxattr, "listxattr", p, list, size); });
}

VDEV_ENTRY ssize_t llistxattr(const char *path, char *list, size_t size)
{
    if (early())
        return early_call<ssize_t (*)(const char *, char *, size_t)>("llistxattr", path, list, size);
    return xattr_routed(path, 0,
                        [&](const char *p) { return call_next_x(next_llistxattr, "llistxattr", p, list, size); });
}

} // extern "C"
