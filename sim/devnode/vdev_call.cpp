/*
 * The calls a driver answers on a node: ioctl (and __ioctl_time64, its name
 * under 64-bit time on 32-bit ARM), read and write, through a descriptor or
 * by the node's path, and the modem-line and serial-settings requests of a
 * redirected tty, answered as the board's USB port does. The driver knows
 * which open file each call through a descriptor is for.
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
#include <cstdlib>
#include <cstring>
#include <linux/serial.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace vdev_parts;

namespace {

thread_local unsigned long long current_file = 0;

/* The driver's calls through a descriptor are for its open file. */
void enter_file(int fd)
{
    current_file = (fd >= 0 && fd < kMaxFds) ? fd_files[fd].load(std::memory_order_acquire) : 0;
}

std::atomic<ioctl_fn> next_ioctl{nullptr}, next_ioctl_time64{nullptr};
std::atomic<read_fn> next_read{nullptr};
std::atomic<write_fn> next_write{nullptr};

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

} // namespace

extern "C" {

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

} // extern "C"
