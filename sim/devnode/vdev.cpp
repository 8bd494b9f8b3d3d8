/*
 * The device layer of the virtual board: open/ioctl/close for declared nodes,
 * defined here so that they take precedence over the C library's (in the
 * executable that links this object, or as a preload library). Everything
 * that is not a declared node goes to the next definition, found with
 * dlsym(RTLD_NEXT), unchanged.
 *
 * The library under test is compiled exactly as for a real board; with
 * _FILE_OFFSET_BITS=64 or _FORTIFY_SOURCE its calls become open64, __open_2
 * and friends, and with 64-bit time on 32-bit ARM ioctl becomes
 * __ioctl_time64, so each of those names is answered too.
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
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <glob.h>
#include <fcntl.h>
#include <pthread.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>


using namespace vdev_parts;

namespace vdev_parts __attribute__((visibility("hidden"))) {

pthread_mutex_t mx_nodes = PTHREAD_MUTEX_INITIALIZER;
node nodes[kMaxNodes];
std::atomic<bool> layer_active{false};
std::atomic<int> fd_nodes[kMaxFds];
std::atomic<int> fd_ttys[kMaxFds];
std::atomic<unsigned long long> fd_files[kMaxFds];
std::atomic<int> nodes_declared{0};
int layer_ready = 0;

/* Early, so that another library's constructor that runs after it already
 * reaches the nodes; after the sanitizer runtime's own (priority 99). */
__attribute__((constructor(101))) void layer_starts()
{
    note_table_owner();
    pthread_atfork(nullptr, nullptr, note_table_owner);
    __atomic_store_n(&layer_ready, 1, __ATOMIC_RELEASE);
}

} // namespace vdev_parts

namespace {

thread_local unsigned long long current_file = 0;

/* The driver's calls through a descriptor are for its open file. */
void enter_file(int fd)
{
    current_file = (fd >= 0 && fd < kMaxFds) ? fd_files[fd].load(std::memory_order_acquire) : 0;
}

std::atomic<open_fn> next_open{nullptr}, next_open64{nullptr};
std::atomic<openat_fn> next_openat{nullptr}, next_openat64{nullptr};
std::atomic<open2_fn> next_open_2{nullptr}, next_open64_2{nullptr};
std::atomic<openat2_fn> next_openat_2{nullptr}, next_openat64_2{nullptr};
std::atomic<ioctl_fn> next_ioctl{nullptr}, next_ioctl_time64{nullptr};
std::atomic<close_fn> next_close{nullptr};
std::atomic<flock_fn> next_flock{nullptr};
std::atomic<read_fn> next_read{nullptr};
std::atomic<write_fn> next_write{nullptr};

} // namespace

namespace vdev_parts __attribute__((visibility("hidden"))) {

int real_open(const char *path, int flags, mode_t mode)
{
    open_fn fn = cached(next_open, "open");
    if (fn == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return fn(path, flags, mode);
}

/* The board's device classes: an undeclared one is absent from this board. */
bool is_board_device_path(const char *path)
{
    static const char *const prefixes[] = {"/dev/spidev", "/dev/i2c-", "/dev/ttyACM", "/dev/ttyAMA",
                                           "/dev/ttyUSB"};
    for (const char *prefix : prefixes)
        if (strncmp(path, prefix, strlen(prefix)) == 0)
            return true;
    return false;
}

int find_node_locked(const char *path)
{
    for (int i = 0; i < kMaxNodes; i++)
        if (nodes[i].used && strcmp(nodes[i].path, path) == 0)
            return i;
    return -1;
}

lookup route_resolved(const char *path)
{
    lookup r{route::pass, -1, 0, {0}};
    if (path == nullptr || path[0] != '/')
        return r;
    pthread_mutex_lock(&mx_nodes);
    int i = find_node_locked(path);
    if (i >= 0 && nodes[i].redirect) {
        r.how = route::redirect;
        r.index = i;
        memcpy(r.target, nodes[i].target, kPathMax);
    } else if (i >= 0) {
        r.how = route::node;
        r.index = i;
        r.rdev = nodes[i].rdev;
    } else if (layer_active.load() && is_board_device_path(path)) {
        r.how = route::absent;
    }
    pthread_mutex_unlock(&mx_nodes);
    return r;
}

int node_of_fd(int fd)
{
    return (fd >= 0 && fd < kMaxFds) ? fd_nodes[fd].load(std::memory_order_acquire) - 1 : -1;
}

int tty_of_fd(int fd)
{
    return (fd >= 0 && fd < kMaxFds) ? fd_ttys[fd].load(std::memory_order_acquire) - 1 : -1;
}
/* Device numbers of the board's classes as the kernel gives them: spidev
 * 153 (minor from bus and chip select), i2c-dev 89 (minor = bus number);
 * any other node keeps a number of its own under major 240 (local use). */
dev_t node_rdev(const char *path, int index)
{
    unsigned a = 0, b = 0;
    if (sscanf(path, "/dev/spidev%u.%u", &a, &b) == 2)
        return makedev(153, (a * 16 + b) & 0xFF);
    if (sscanf(path, "/dev/i2c-%u", &a) == 1)
        return makedev(89, a & 0xFF);
    return makedev(240, static_cast<unsigned>(index));
}

/* A node's descriptor is a real one, so that close, dup, poll and the rest
 * behave as on any descriptor: an empty memory file named after the node,
 * by which a program started with exec knows it again (vdev_fd.cpp). */
int open_node(int index, int flags)
{
    char name[sizeof kNodeFdName + kPathMax];
    pthread_mutex_lock(&mx_nodes);
    snprintf(name, sizeof name, "%s%s", kNodeFdName, nodes[index].path);
    pthread_mutex_unlock(&mx_nodes);
    int fd = memfd_create(name, (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
    if (fd < 0)
        return fd;
    if (fd >= kMaxFds) {
        cached(next_close, "close")(fd);
        errno = EMFILE;
        return -1;
    }
    fd_files[fd].store(file_of_descriptor(fd), std::memory_order_release);
    fd_nodes[fd].store(index + 1, std::memory_order_release);
    return fd;
}

/* Its memory file's inode: one per open, kept by dup, fork and exec. */
unsigned long long file_of_descriptor(int fd)
{
    struct stat st{};
    using fstat_fn = int (*)(int, struct stat *);
    static std::atomic<fstat_fn> next_fstat{nullptr};
    fstat_fn fn = cached(next_fstat, "fstat");
    return fn != nullptr && fn(fd, &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

/* A redirected tty's descriptor is the pty's own; only the requests a pty
 * does not answer as the board's USB port does are taken here. Opening the
 * port raises DTR and RTS, as the tty layer does. */
int open_tty(int index, const char *target, int flags, mode_t mode)
{
    int fd = real_open(target, flags, mode);
    if (fd < 0 || fd >= kMaxFds)
        return fd;
    pthread_mutex_lock(&mx_nodes);
    nodes[index].lines.out = TIOCM_DTR | TIOCM_RTS;
    pthread_mutex_unlock(&mx_nodes);
    fd_ttys[fd].store(index + 1, std::memory_order_release);
    return fd;
}

int index_of_path(const char *path)
{
    if (path == nullptr)
        return -1;
    pthread_mutex_lock(&mx_nodes);
    int i = find_node_locked(path);
    if (i >= 0 && nodes[i].redirect)
        i = -1;
    pthread_mutex_unlock(&mx_nodes);
    return i;
}

dev_t rdev_of_fd(int fd)
{
    int index = node_of_fd(fd);
    if (index < 0)
        return 0;
    pthread_mutex_lock(&mx_nodes);
    dev_t rdev = nodes[index].used ? nodes[index].rdev : 0;
    pthread_mutex_unlock(&mx_nodes);
    return rdev;
}

} // namespace vdev_parts

namespace {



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

/* What a call on a node needs, taken under the lock: the node may be
 * forgotten while its driver runs. */
struct node_call {
    const vdev_ops *ops;
    const vdev_io_ops *io;
    void *ctx;
    char path[kPathMax];
};

node_call node_call_of(int index)
{
    node_call c{};
    pthread_mutex_lock(&mx_nodes);
    if (nodes[index].used) {
        c.ops = nodes[index].ops;
        c.io = nodes[index].io;
        c.ctx = nodes[index].ctx;
        memcpy(c.path, nodes[index].path, kPathMax);
    }
    pthread_mutex_unlock(&mx_nodes);
    return c;
}

int node_ioctl(int index, unsigned long request, void *arg)
{
    node_call c = node_call_of(index);
    if (c.ops == nullptr || c.ops->ioctl == nullptr) {
        errno = ENODEV; /* the device went away under an open descriptor */
        return -1;
    }
    return c.ops->ioctl(c.ctx, c.path, request, arg);
}

/* read() (rx) or write() (tx) on a node. A node without a read or write of
 * its own takes none, as a character device whose driver has no such
 * method. */
ssize_t node_io(int index, void *rx, const void *tx, size_t count)
{
    node_call c = node_call_of(index);
    if (c.ops == nullptr) {
        errno = ENODEV;
        return -1;
    }
    const bool has_method = c.io != nullptr && (tx != nullptr ? c.io->write != nullptr : c.io->read != nullptr);
    if (!has_method) {
        errno = EINVAL;
        return -1;
    }
    return tx != nullptr ? c.io->write(c.ctx, c.path, tx, count) : c.io->read(c.ctx, c.path, rx, count);
}

ssize_t node_read(int index, void *buf, size_t count)
{
    return node_io(index, buf, nullptr, count);
}

ssize_t node_write(int index, const void *buf, size_t count)
{
    return node_io(index, nullptr, buf, count);
}

/* The number of a tty path's line: ttyACM3 is line 3. */
int tty_line(const char *path)
{
    size_t n = strlen(path);
    while (n > 0 && path[n - 1] >= '0' && path[n - 1] <= '9')
        n--;
    return atoi(path + n);
}

/* The modem-line and serial-settings requests as the USB CDC-ACM driver
 * answers them: DTR and RTS as set, CTS always up, no DSR, ring or carrier
 * (the board's MCU reports no serial state); a serial structure of an
 * unknown UART on the port's line, with its close delays and low-latency
 * flag. -2 for any other request, which the pty answers. */
int tty_ioctl(int index, unsigned long request, void *arg)
{
    if (request != TIOCMGET && request != TIOCMSET && request != TIOCMBIS && request != TIOCMBIC &&
        request != TIOCGSERIAL && request != TIOCSSERIAL)
        return -2;
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    int rc = 0;
    pthread_mutex_lock(&mx_nodes);
    if (!nodes[index].used || !nodes[index].redirect) {
        pthread_mutex_unlock(&mx_nodes);
        return -2; /* the path was taken away: the pty's own answer */
    }
    tty_lines &l = nodes[index].lines;
    const int lines = request == TIOCMGET || request == TIOCGSERIAL || request == TIOCSSERIAL
                          ? 0
                          : *static_cast<const int *>(arg) & (TIOCM_DTR | TIOCM_RTS);
    switch (request) {
    case TIOCMGET: *static_cast<int *>(arg) = l.out | TIOCM_CTS; break;
    case TIOCMSET: l.out = lines; break;
    case TIOCMBIS: l.out |= lines; break;
    case TIOCMBIC: l.out &= ~lines; break;
    case TIOCGSERIAL: {
        serial_struct ss{};
        ss.line = tty_line(nodes[index].path);
        ss.close_delay = static_cast<unsigned short>(l.close_delay);
        ss.closing_wait = static_cast<unsigned short>(l.closing_wait);
        ss.flags = l.low_latency ? ASYNC_LOW_LATENCY : 0;
        *static_cast<serial_struct *>(arg) = ss;
        break;
    }
    default: {
        const auto &ss = *static_cast<const serial_struct *>(arg);
        /* Only the administrator changes the delays of a port. */
        if ((ss.close_delay != l.close_delay || ss.closing_wait != l.closing_wait) && geteuid() != 0) {
            errno = EPERM;
            rc = -1;
            break;
        }
        l.close_delay = ss.close_delay;
        l.closing_wait = ss.closing_wait;
        l.low_latency = (ss.flags & ASYNC_LOW_LATENCY) != 0;
        break;
    }
    }
    pthread_mutex_unlock(&mx_nodes);
    return rc;
}

int ioctl_routed(int fd, unsigned long request, void *arg, ioctl_fn pass)
{
    int index = node_of_fd(fd);
    const int tty = tty_of_fd(fd);
    if (tty >= 0) {
        int rc = tty_ioctl(tty, request, arg);
        if (rc != -2)
            return rc;
    }
    /* What the kernel answers for every descriptor before any driver sees
     * the request stays the descriptor's own. */
    const bool generic = request == FIOCLEX || request == FIONCLEX || request == FIONBIO || request == FIOASYNC;
    if (index < 0 || generic) {
        if (pass == nullptr) {
            errno = ENOSYS;
            return -1;
        }
        return pass(fd, request, arg);
    }
    enter_file(fd);
    return node_ioctl(index, request, arg);
}

int declare(const char *path, const vdev_ops *ops, const vdev_io_ops *io, void *ctx, const char *target)
{
    if (path == nullptr || path[0] != '/' || strlen(path) >= kPathMax ||
        (target != nullptr && strlen(target) >= kPathMax)) {
        errno = EINVAL;
        return -1;
    }
    pthread_mutex_lock(&mx_nodes);
    int i = find_node_locked(path);
    for (int j = 0; i < 0 && j < kMaxNodes; j++)
        if (!nodes[j].used)
            i = j;
    if (i < 0) {
        pthread_mutex_unlock(&mx_nodes);
        errno = ENOSPC;
        return -1;
    }
    node &n = nodes[i];
    n = node{};
    n.used = true;
    n.redirect = target != nullptr;
    strcpy(n.path, path);
    if (target != nullptr)
        strcpy(n.target, target);
    n.ops = ops;
    n.io = io;
    n.ctx = ctx;
    n.rdev = node_rdev(path, i);
    n.lines = tty_lines{TIOCM_DTR | TIOCM_RTS, false, 50, 3000}; /* the tty layer's delays: 0.5 s, 30 s */
    nodes_declared.store(1);
    pthread_mutex_unlock(&mx_nodes);
    return 0;
}

} // namespace

extern "C" {

int vdev_declare(const char *path, const vdev_ops *ops, void *ctx)
{
    if (ops == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return declare(path, ops, nullptr, ctx, nullptr);
}

int vdev_declare_io(const char *path, const vdev_ops *ops, const vdev_io_ops *io, void *ctx)
{
    if (ops == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return declare(path, ops, io, ctx, nullptr);
}

int vdev_redirect(const char *path, const char *target)
{
    if (target == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return declare(path, nullptr, nullptr, nullptr, target);
}

void vdev_forget(const char *path)
{
    if (path == nullptr)
        return;
    pthread_mutex_lock(&mx_nodes);
    int i = find_node_locked(path);
    if (i >= 0)
        nodes[i] = node{};
    pthread_mutex_unlock(&mx_nodes);
}

void vdev_forget_all(void)
{
    pthread_mutex_lock(&mx_nodes);
    for (node &n : nodes)
        n = node{};
    pthread_mutex_unlock(&mx_nodes);
}

void vdev_set_active(int active)
{
    layer_active.store(active != 0);
}

int vdev_entry(int index, char *path, size_t path_size, char *target, size_t target_size)
{
    pthread_mutex_lock(&mx_nodes);
    int kind = 0;
    for (int i = 0, seen = 0; i < kMaxNodes && kind == 0; i++) {
        if (!nodes[i].used || seen++ != index)
            continue;
        kind = nodes[i].redirect ? VDEV_REDIRECT : VDEV_NODE;
        if (path != nullptr && path_size > 0)
            snprintf(path, path_size, "%s", nodes[i].path);
        if (target != nullptr && target_size > 0)
            snprintf(target, target_size, "%s", nodes[i].target);
    }
    pthread_mutex_unlock(&mx_nodes);
    return kind;
}

unsigned long long vdev_current_file(void)
{
    return current_file;
}

void vdev_set_current_file(unsigned long long file)
{
    current_file = file;
}

int vdev_ioctl_path(const char *path, unsigned long request, void *arg)
{
    int i = index_of_path(path);
    if (i < 0) {
        errno = ENOENT;
        return -1;
    }
    return node_ioctl(i, request, arg);
}

long vdev_read_path(const char *path, void *buf, size_t count)
{
    int i = index_of_path(path);
    if (i < 0) {
        errno = ENOENT;
        return -1;
    }
    return node_read(i, buf, count);
}

long vdev_write_path(const char *path, const void *buf, size_t count)
{
    int i = index_of_path(path);
    if (i < 0) {
        errno = ENOENT;
        return -1;
    }
    return node_write(i, buf, count);
}

/* ---------------------------------------------------------------- the C library's names */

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

VDEV_ENTRY int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (early())
        return early_call<ioctl_fn>("ioctl", fd, request, arg);
    return ioctl_routed(fd, request, arg, cached(next_ioctl, "ioctl"));
}

VDEV_ENTRY int __ioctl_time64(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (early())
        return early_call<ioctl_fn>("__ioctl_time64", fd, request, arg);
    return ioctl_routed(fd, request, arg, cached(next_ioctl_time64, "__ioctl_time64", "ioctl"));
}

/* read and write are weak in a program that links the layer: a test that
 * stands in for a port's writes itself keeps its own. (A preload library's
 * weak definitions still come first for every other library.) */
VDEV_ENTRY __attribute__((weak)) ssize_t read(int fd, void *buf, size_t count)
{
    if (early())
        return early_call<ssize_t (*)(int, void *, size_t)>("read", fd, buf, count);
    const int i = node_of_fd(fd);
    if (i >= 0) {
        enter_file(fd);
        return node_read(i, buf, count);
    }
    read_fn fn = cached(next_read, "read");
    if (fn == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return fn(fd, buf, count);
}

/* The fortified read of a program built with _FORTIFY_SOURCE. */
VDEV_ENTRY ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen)
{
    if (early())
        return early_call<ssize_t (*)(int, void *, size_t, size_t)>("__read_chk", fd, buf, count, buflen);
    const int i = node_of_fd(fd);
    if (i >= 0) {
        if (count > buflen)
            abort(); /* as the C library's check does */
        enter_file(fd);
        return node_read(i, buf, count);
    }
    using chk_fn = ssize_t (*)(int, void *, size_t, size_t);
    static std::atomic<chk_fn> next_chk{nullptr};
    chk_fn fn = cached(next_chk, "__read_chk");
    if (fn == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return fn(fd, buf, count, buflen);
}

VDEV_ENTRY __attribute__((weak)) ssize_t write(int fd, const void *buf, size_t count)
{
    if (early())
        return early_call<ssize_t (*)(int, const void *, size_t)>("write", fd, buf, count);
    const int i = node_of_fd(fd);
    if (i >= 0) {
        enter_file(fd);
        return node_write(i, buf, count);
    }
    write_fn fn = cached(next_write, "write");
    if (fn == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return fn(fd, buf, count);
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
