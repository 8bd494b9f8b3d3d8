/*
 * The device layer of the virtual board: the table of declared nodes, the
 * way from a path or a descriptor to its node, the descriptors handed out
 * for nodes and redirected ttys, and the layer's start. The C library's
 * names it answers are defined beside it (vdev_open.cpp, vdev_call.cpp,
 * vdev_fd.cpp and the rest), so that they take precedence over the C
 * library's (in the executable that links these objects, or as a preload
 * library). Everything that is not a declared node goes to the next
 * definition, found with dlsym(RTLD_NEXT), unchanged.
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

std::atomic<open_fn> next_open{nullptr};
std::atomic<close_fn> next_close{nullptr};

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

} // extern "C"
