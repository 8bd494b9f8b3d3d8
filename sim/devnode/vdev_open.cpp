/*
 * The open family for declared nodes: open, openat and their 64-bit and
 * fortified names. With _FILE_OFFSET_BITS=64 or _FORTIFY_SOURCE a program's
 * calls become open64, __open_2 and friends, so each of those names is
 * answered too; a path that is no node goes to the next definition of the
 * very name called.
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
#include <fcntl.h>

using namespace vdev_parts;

namespace {

std::atomic<open_fn> next_open64{nullptr};
std::atomic<openat_fn> next_openat{nullptr}, next_openat64{nullptr};
std::atomic<open2_fn> next_open_2{nullptr}, next_open64_2{nullptr};
std::atomic<openat2_fn> next_openat_2{nullptr}, next_openat64_2{nullptr};

/* Common path of the open family; `pass` opens the original path. */
template <typename Pass>
int open_routed(int dirfd, const char *path, int flags, mode_t mode, Pass pass)
{
    lookup r = route_path_at(dirfd, path, (flags & O_NOFOLLOW) == 0);
    switch (r.how) {
    case route::redirect:
        return open_tty(r.index, r.target, flags, mode);
    case route::node:
        return open_node(r.index, flags);
    case route::absent:
        errno = ENOENT;
        return -1;
    case route::pass:
        break;
    }
    return pass();
}

/* Called before the layer is ready, as the open family is. */
VDEV_ENTRY mode_t mode_arg(int flags, va_list ap)
{
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        return static_cast<mode_t>(va_arg(ap, unsigned int));
    return 0;
}

} // namespace

extern "C" {

VDEV_ENTRY int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (early())
        return early_call<int (*)(const char *, int, ...)>("open", path, flags, mode);
    return open_routed(AT_FDCWD, path, flags, mode, [&] { return real_open(path, flags, mode); });
}

VDEV_ENTRY int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (early())
        return early_call<int (*)(const char *, int, ...)>("open64", path, flags, mode);
    return open_routed(AT_FDCWD, path, flags, mode, [&] { return cached(next_open64, "open64", "open")(path, flags, mode); });
}

VDEV_ENTRY int openat(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (early())
        return early_call<int (*)(int, const char *, int, ...)>("openat", dirfd, path, flags, mode);
    return open_routed(dirfd, path, flags, mode, [&] { return cached(next_openat, "openat")(dirfd, path, flags, mode); });
}

VDEV_ENTRY int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (early())
        return early_call<int (*)(int, const char *, int, ...)>("openat64", dirfd, path, flags, mode);
    return open_routed(dirfd, path, flags, mode,
                       [&] { return cached(next_openat64, "openat64", "openat")(dirfd, path, flags, mode); });
}

VDEV_ENTRY int __open_2(const char *path, int flags)
{
    if (early())
        return early_call<int (*)(const char *, int)>("__open_2", path, flags);
    return open_routed(AT_FDCWD, path, flags, 0, [&] { return cached(next_open_2, "__open_2")(path, flags); });
}

VDEV_ENTRY int __open64_2(const char *path, int flags)
{
    if (early())
        return early_call<int (*)(const char *, int)>("__open64_2", path, flags);
    return open_routed(AT_FDCWD, path, flags, 0, [&] { return cached(next_open64_2, "__open64_2", "__open_2")(path, flags); });
}

VDEV_ENTRY int __openat_2(int dirfd, const char *path, int flags)
{
    if (early())
        return early_call<int (*)(int, const char *, int)>("__openat_2", dirfd, path, flags);
    return open_routed(dirfd, path, flags, 0, [&] { return cached(next_openat_2, "__openat_2")(dirfd, path, flags); });
}

VDEV_ENTRY int __openat64_2(int dirfd, const char *path, int flags)
{
    if (early())
        return early_call<int (*)(int, const char *, int)>("__openat64_2", dirfd, path, flags);
    return open_routed(dirfd, path, flags, 0,
                       [&] { return cached(next_openat64_2, "__openat64_2", "__openat_2")(dirfd, path, flags); });
}

} // extern "C"
