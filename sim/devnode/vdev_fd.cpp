/*
 * The descriptor table of the device layer: which descriptor stands for
 * which node (or for which redirected tty) follows the descriptor through
 * every call that copies it (dup, dup2, dup3, fcntl F_DUPFD and
 * F_DUPFD_CLOEXEC), closes it (close, close_range, closefrom) or hands it to
 * another program (exec: a node's descriptor is a memory file named after
 * the node, so the new program knows it again, and the kernel itself
 * honours close-on-exec). No number is ever taken for a node once the
 * descriptor it stood for is closed. A node's flock is kept here too, and
 * let go when its holder is closed.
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
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

using namespace vdev_parts;

namespace {

using dup_fn = int (*)(int);
using dup2_fn = int (*)(int, int);
using dup3_fn = int (*)(int, int, int);
using fcntl_fn = int (*)(int, int, ...);
using close_range_fn = int (*)(unsigned, unsigned, int);
using closefrom_fn = void (*)(int);
std::atomic<dup_fn> next_dup{nullptr};
std::atomic<dup2_fn> next_dup2{nullptr};
std::atomic<dup3_fn> next_dup3{nullptr};
std::atomic<fcntl_fn> next_fcntl{nullptr}, next_fcntl64{nullptr}, next_fcntl_time64{nullptr};
std::atomic<close_range_fn> next_close_range{nullptr};
std::atomic<closefrom_fn> next_closefrom{nullptr};
std::atomic<close_fn> next_close{nullptr};
std::atomic<flock_fn> next_flock{nullptr};

/* A copy made by the kernel: the new number stands for what the old one
 * does (and for nothing else if the old one is no node). */
int copied(int from, int to)
{
    if (to >= 0)
        fd_copy(from, to);
    return to;
}

void forget_range(unsigned first, unsigned last)
{
    for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(kMaxFds); fd++)
        fd_forget(static_cast<int>(fd));
}

/* The node whose memory-file name a descriptor carries, or -1. */
int node_named(const char *link)
{
    static const char prefix[] = "/memfd:";
    if (strncmp(link, prefix, sizeof prefix - 1) != 0)
        return -1;
    const char *name = link + sizeof prefix - 1;
    if (strncmp(name, kNodeFdName, sizeof kNodeFdName - 1) != 0)
        return -1;
    char path[kPathMax];
    snprintf(path, sizeof path, "%s", name + sizeof kNodeFdName - 1);
    char *deleted = strstr(path, " (deleted)");
    if (deleted != nullptr)
        *deleted = '\0';
    return index_of_path(path);
}

/* The redirect whose target a descriptor is open on, or -1. */
int redirect_to(const char *link)
{
    int found = -1;
    pthread_mutex_lock(&mx_nodes);
    for (int i = 0; i < kMaxNodes && found < 0; i++)
        if (nodes[i].used && nodes[i].redirect && strcmp(nodes[i].target, link) == 0)
            found = i;
    pthread_mutex_unlock(&mx_nodes);
    return found;
}

} // namespace

namespace vdev_parts __attribute__((visibility("hidden"))) {

std::atomic<pid_t> table_owner{0};

void note_table_owner(void)
{
    table_owner.store(getpid());
}

bool table_is_ours()
{
    return table_owner.load() == 0 || table_owner.load() == getpid();
}

bool stands_for_something(int fd)
{
    return fd_nodes[fd].load() != 0 || fd_ttys[fd].load() != 0 || fd_files[fd].load() != 0;
}

void fd_forget(int fd)
{
    if (fd < 0 || fd >= kMaxFds || !stands_for_something(fd) || !table_is_ours())
        return;
    fd_nodes[fd].store(0, std::memory_order_release);
    fd_ttys[fd].store(0, std::memory_order_release);
    fd_files[fd].store(0, std::memory_order_release);
}

void fd_copy(int from, int to)
{
    if (to < 0 || to >= kMaxFds || from == to)
        return;
    const bool known = from >= 0 && from < kMaxFds;
    if (!(known && stands_for_something(from)) && !stands_for_something(to))
        return; /* nothing to carry, nothing to forget */
    if (!table_is_ours())
        return;
    fd_nodes[to].store(known ? fd_nodes[from].load() : 0, std::memory_order_release);
    fd_ttys[to].store(known ? fd_ttys[from].load() : 0, std::memory_order_release);
    fd_files[to].store(known ? fd_files[from].load() : 0, std::memory_order_release);
}

} // namespace vdev_parts

/* fcntl64 (a program built with 64-bit file offsets) and __fcntl_time64 (a
 * 32-bit program built with 64-bit time, as Debian's armhf builds are) are
 * fcntl under other names: a board's C library that lacks one has fcntl. */
namespace {

VDEV_ENTRY int fcntl_named(std::atomic<fcntl_fn> &next, const char *name, int fd, int cmd, void *arg)
{
    if (early())
        return early_call<fcntl_fn>(name, fd, cmd, arg);
    fcntl_fn fn = cached(next, name, "fcntl");
    if (fn == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    int rc = fn(fd, cmd, arg);
    return cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC ? copied(fd, rc) : rc;
}

} // namespace

extern "C" {

void vdev_adopt_inherited(void)
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return;
    const int own = dirfd(dir);
    while (const dirent *e = readdir(dir)) {
        char *end = nullptr;
        const long fd = strtol(e->d_name, &end, 10);
        if (*end != '\0' || fd < 0 || fd >= kMaxFds || fd == own)
            continue;
        char link[64], target[kPathMax + 32];
        snprintf(link, sizeof link, "/proc/self/fd/%ld", fd);
        using readlink_fn = ssize_t (*)(const char *, char *, size_t);
        static std::atomic<readlink_fn> next_readlink{nullptr};
        readlink_fn rl = cached(next_readlink, "readlink");
        const ssize_t n = rl != nullptr ? rl(link, target, sizeof target - 1) : -1;
        if (n <= 0)
            continue;
        target[n] = '\0';
        const int node = node_named(target);
        if (node >= 0) {
            fd_files[fd].store(file_of_descriptor(static_cast<int>(fd)), std::memory_order_release);
            fd_nodes[fd].store(node + 1, std::memory_order_release);
            continue;
        }
        const int tty = redirect_to(target);
        if (tty >= 0)
            fd_ttys[fd].store(tty + 1, std::memory_order_release);
    }
    closedir(dir);
}

VDEV_ENTRY int dup(int fd)
{
    if (early())
        return early_call<int (*)(int)>("dup", fd);
    return copied(fd, call_next(next_dup, "dup", fd));
}

VDEV_ENTRY int dup2(int from, int to)
{
    if (early())
        return early_call<int (*)(int, int)>("dup2", from, to);
    int rc = call_next(next_dup2, "dup2", from, to);
    return rc == from ? rc : copied(from, rc);
}

VDEV_ENTRY int dup3(int from, int to, int flags)
{
    if (early())
        return early_call<int (*)(int, int, int)>("dup3", from, to, flags);
    return copied(from, call_next(next_dup3, "dup3", from, to, flags));
}

/* The argument is taken as the C library takes it: one word, whatever the
 * command. */
VDEV_ENTRY int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (early())
        return early_call<fcntl_fn>("fcntl", fd, cmd, arg);
    int rc = call_next(next_fcntl, "fcntl", fd, cmd, arg);
    return cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC ? copied(fd, rc) : rc;
}

VDEV_ENTRY int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return fcntl_named(next_fcntl64, "fcntl64", fd, cmd, arg);
}

VDEV_ENTRY int __fcntl_time64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return fcntl_named(next_fcntl_time64, "__fcntl_time64", fd, cmd, arg);
}

VDEV_ENTRY int close_range(unsigned first, unsigned last, int flags)
{
    if (early())
        return early_call<int (*)(unsigned, unsigned, int)>("close_range", first, last, flags);
    int rc = call_next(next_close_range, "close_range", first, last, flags);
    if (rc == 0 && (flags & CLOSE_RANGE_CLOEXEC) == 0)
        forget_range(first, last);
    return rc;
}

VDEV_ENTRY void closefrom(int lowest)
{
    if (early())
        return early_call<void (*)(int)>("closefrom", lowest);
    closefrom_fn fn = cached(next_closefrom, "closefrom");
    if (fn != nullptr)
        fn(lowest);
    if (lowest >= 0)
        forget_range(static_cast<unsigned>(lowest), UINT_MAX);
}

/* Every node's descriptor is a memory file of its own, whose real flock
 * would not keep another process (with a file of its own) out: a node's
 * lock is kept here, one holder per node, released by LOCK_UN or close. A
 * lock held by another descriptor is refused with EWOULDBLOCK, blocking or
 * not; shared locks are taken as exclusive ones. */
VDEV_ENTRY int flock(int fd, int operation)
{
    if (early())
        return early_call<int (*)(int, int)>("flock", fd, operation);
    const int i = node_of_fd(fd);
    if (i < 0) {
        flock_fn fn = cached(next_flock, "flock");
        if (fn == nullptr) {
            errno = ENOSYS;
            return -1;
        }
        return fn(fd, operation);
    }
    int ret = 0;
    pthread_mutex_lock(&mx_nodes);
    node &n = nodes[i];
    if ((operation & LOCK_UN) != 0) {
        if (n.lock_fd == fd + 1)
            n.lock_fd = 0;
    } else if ((operation & (LOCK_EX | LOCK_SH)) == 0) {
        errno = EINVAL;
        ret = -1;
    } else if (n.lock_fd == 0 || n.lock_fd == fd + 1) {
        n.lock_fd = fd + 1;
    } else {
        errno = EWOULDBLOCK;
        ret = -1;
    }
    pthread_mutex_unlock(&mx_nodes);
    return ret;
}

VDEV_ENTRY int close(int fd)
{
    if (early())
        return early_call<int (*)(int)>("close", fd);
    const int i = node_of_fd(fd);
    if (i >= 0) {
        pthread_mutex_lock(&mx_nodes);
        if (nodes[i].lock_fd == fd + 1)
            nodes[i].lock_fd = 0;
        pthread_mutex_unlock(&mx_nodes);
    }
    fd_forget(fd);
    close_fn fn = cached(next_close, "close");
    if (fn == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return fn(fd);
}

} // extern "C"
