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

namespace {

constexpr int kMaxNodes = 32;
constexpr int kMaxFds = 4096;
constexpr size_t kPathMax = 96;

struct node {
    bool used;
    bool redirect;
    char path[kPathMax];
    char target[kPathMax];
    const vdev_ops *ops;
    void *ctx;
    dev_t rdev; /* the device number stat shows for it */
    int lock_fd; /* descriptor + 1 that holds the node's flock, 0 for none */
};

pthread_mutex_t mx_nodes = PTHREAD_MUTEX_INITIALIZER;
node nodes[kMaxNodes];
std::atomic<bool> layer_active{false};
/* Node index + 1 for each descriptor handed out for a node, 0 for any other. */
std::atomic<int> fd_nodes[kMaxFds];

using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
using open2_fn = int (*)(const char *, int);
using openat2_fn = int (*)(int, const char *, int);
using ioctl_fn = int (*)(int, unsigned long, ...);
using close_fn = int (*)(int);
using flock_fn = int (*)(int, int);

template <typename F>
F next_symbol(const char *name, const char *fallback = nullptr)
{
    void *sym = dlsym(RTLD_NEXT, name);
    if (sym == nullptr && fallback != nullptr)
        sym = dlsym(RTLD_NEXT, fallback);
    return reinterpret_cast<F>(sym);
}

/* Resolved on first use: a constructor would run too late for calls made
 * by other constructors. */
template <typename F>
F cached(std::atomic<F> &slot, const char *name, const char *fallback = nullptr)
{
    F fn = slot.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = next_symbol<F>(name, fallback);
        slot.store(fn, std::memory_order_release);
    }
    return fn;
}

std::atomic<open_fn> next_open{nullptr}, next_open64{nullptr};
std::atomic<openat_fn> next_openat{nullptr}, next_openat64{nullptr};
std::atomic<open2_fn> next_open_2{nullptr}, next_open64_2{nullptr};
std::atomic<openat2_fn> next_openat_2{nullptr}, next_openat64_2{nullptr};
std::atomic<ioctl_fn> next_ioctl{nullptr}, next_ioctl_time64{nullptr};
std::atomic<close_fn> next_close{nullptr};
std::atomic<flock_fn> next_flock{nullptr};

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

/* Calls the next definition, or fails with ENOSYS where the C library has none. */
template <typename F, typename... A>
int call_next(std::atomic<F> &slot, const char *name, A... args)
{
    F fn = cached(slot, name);
    if (fn == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return fn(args...);
}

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

enum class route { pass, redirect, node, absent };

struct lookup {
    route how;
    int index;
    dev_t rdev;
    char target[kPathMax];
};

lookup route_path(const char *path)
{
    lookup r{route::pass, -1, 0, {0}};
    if (path == nullptr || path[0] != '/')
        return r;
    pthread_mutex_lock(&mx_nodes);
    int i = find_node_locked(path);
    if (i >= 0 && nodes[i].redirect) {
        r.how = route::redirect;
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

/* A node's descriptor is a real one, of /dev/null, so that close, dup, poll
 * and the rest behave as on any descriptor. */
int open_node(int index, int flags)
{
    int fd = real_open("/dev/null", O_RDWR | (flags & O_CLOEXEC), 0);
    if (fd < 0)
        return fd;
    if (fd >= kMaxFds) {
        cached(next_close, "close")(fd);
        errno = EMFILE;
        return -1;
    }
    fd_nodes[fd].store(index + 1, std::memory_order_release);
    return fd;
}

/* Common path of the open family; `pass` opens the original path. */
template <typename Pass>
int open_routed(const char *path, int flags, mode_t mode, Pass pass)
{
    lookup r = route_path(path);
    switch (r.how) {
    case route::redirect:
        return real_open(r.target, flags, mode);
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

mode_t mode_arg(int flags, va_list ap)
{
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        return static_cast<mode_t>(va_arg(ap, unsigned int));
    return 0;
}

int node_ioctl(int index, unsigned long request, void *arg)
{
    pthread_mutex_lock(&mx_nodes);
    const vdev_ops *ops = nodes[index].used ? nodes[index].ops : nullptr;
    void *ctx = nodes[index].ctx;
    char path[kPathMax];
    memcpy(path, nodes[index].path, kPathMax);
    pthread_mutex_unlock(&mx_nodes);
    if (ops == nullptr || ops->ioctl == nullptr) {
        errno = ENODEV; /* the device went away under an open descriptor */
        return -1;
    }
    return ops->ioctl(ctx, path, request, arg);
}

int ioctl_routed(int fd, unsigned long request, void *arg, ioctl_fn pass)
{
    int index = node_of_fd(fd);
    if (index < 0) {
        if (pass == nullptr) {
            errno = ENOSYS;
            return -1;
        }
        return pass(fd, request, arg);
    }
    return node_ioctl(index, request, arg);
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

int declare(const char *path, const vdev_ops *ops, void *ctx, const char *target)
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
    n.ctx = ctx;
    n.rdev = node_rdev(path, i);
    pthread_mutex_unlock(&mx_nodes);
    return 0;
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

/* ---------------------------------------------------------------- stat and access
 *
 * A node is a descriptor of /dev/null underneath, so the C library fills the
 * record from /dev/null (a character device with its owner, times and
 * permissions) and only the device number is set to the node's own. A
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
int stat_routed(const char *path, Rec *rec, Call call)
{
    lookup r = route_path(path);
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

/* fstat of a descriptor handed out for a node. */
template <typename Rec>
int fstat_patched(int fd, Rec *rec, int rc)
{
    dev_t rdev = rdev_of_fd(fd);
    if (rc == 0 && rec != nullptr && node_of_fd(fd) >= 0)
        patch(rec, rdev);
    return rc;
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

/* ---------------------------------------------------------------- directory listings
 *
 * A program that looks for its port by listing /dev (ls /dev/spidev*, a
 * glob) must find the board's nodes there: a listing of /dev gets the
 * declared nodes that the host lacks after its own entries, and leaves out
 * the board's devices that this board does not have. Other directories are
 * listed as they are. */

using opendir_fn = DIR *(*)(const char *);
using fdopendir_fn = DIR *(*)(int);
using readdir_fn = struct dirent *(*)(DIR *);
using readdir64_fn = struct dirent64 *(*)(DIR *);
using closedir_fn = int (*)(DIR *);
using glob_fn = int (*)(const char *, int, int (*)(const char *, int), glob_t *);
using glob64_fn = int (*)(const char *, int, int (*)(const char *, int), glob64_t *);
std::atomic<opendir_fn> next_opendir{nullptr};
std::atomic<fdopendir_fn> next_fdopendir{nullptr};
std::atomic<readdir_fn> next_readdir{nullptr};
std::atomic<readdir64_fn> next_readdir64{nullptr};
std::atomic<closedir_fn> next_closedir{nullptr};
std::atomic<glob_fn> next_glob{nullptr};
std::atomic<glob64_fn> next_glob64{nullptr};

constexpr int kMaxListings = 8;

/* An open listing of /dev and the node names it still has to give. */
struct listing {
    DIR *dir;
    bool host_done;
    int count, next;
    char names[kMaxNodes][kPathMax];
    struct dirent ent;
    struct dirent64 ent64;
};

pthread_mutex_t mx_listings = PTHREAD_MUTEX_INITIALIZER;
listing listings[kMaxListings];

bool is_dev_dir(const char *path)
{
    return path != nullptr && (strcmp(path, "/dev") == 0 || strcmp(path, "/dev/") == 0);
}

/* The declared names directly under /dev that the host does not have. */
int extra_dev_names(char (*names)[kPathMax])
{
    stat_fn host_lstat = cached(next_lstat, "lstat");
    int count = 0;
    pthread_mutex_lock(&mx_nodes);
    for (const node &n : nodes) {
        if (!n.used || strncmp(n.path, "/dev/", 5) != 0 || strchr(n.path + 5, '/') != nullptr || n.path[5] == '\0')
            continue;
        struct stat st;
        if (host_lstat != nullptr && host_lstat(n.path, &st) == 0)
            continue;
        strcpy(names[count++], n.path + 5);
    }
    pthread_mutex_unlock(&mx_nodes);
    return count;
}

/* Starts following a listing of /dev; the DIR is the host's. */
DIR *follow_listing(DIR *dir)
{
    if (dir == nullptr)
        return dir;
    char names[kMaxNodes][kPathMax];
    int count = extra_dev_names(names);
    bool any_node = count > 0 || layer_active.load();
    if (!any_node)
        return dir;
    pthread_mutex_lock(&mx_listings);
    for (listing &l : listings) {
        if (l.dir != nullptr)
            continue;
        l.dir = dir;
        l.host_done = false;
        l.count = count;
        l.next = 0;
        memcpy(l.names, names, sizeof names);
        break;
    }
    pthread_mutex_unlock(&mx_listings);
    return dir;
}

listing *listing_of(DIR *dir)
{
    for (listing &l : listings)
        if (dir != nullptr && l.dir == dir)
            return &l;
    return nullptr;
}

/* A host entry this board hides: one of the board's device classes that it
 * does not declare. */
bool hidden_dev_entry(const char *name)
{
    char path[kPathMax + 8];
    snprintf(path, sizeof path, "/dev/%s", name);
    return route_path(path).how == route::absent;
}

/* The next entry of a listing: the host's (less the hidden ones), then the
 * board's. `Ent` is dirent or dirent64. */
template <typename Ent, typename Next>
Ent *next_entry(DIR *dir, Ent listing::*slot, Next host_next)
{
    pthread_mutex_lock(&mx_listings);
    listing *l = listing_of(dir);
    pthread_mutex_unlock(&mx_listings);
    if (l == nullptr)
        return host_next(dir);
    while (!l->host_done) {
        int saved = errno;
        Ent *e = host_next(dir);
        if (e == nullptr) {
            errno = saved;
            l->host_done = true;
            break;
        }
        if (!hidden_dev_entry(e->d_name))
            return e;
    }
    if (l->next >= l->count)
        return nullptr;
    Ent &out = l->*slot;
    memset(&out, 0, sizeof out);
    out.d_ino = 0x7E000000u + static_cast<unsigned>(l->next);
    out.d_reclen = sizeof out;
    out.d_type = DT_CHR;
    snprintf(out.d_name, sizeof out.d_name, "%s", l->names[l->next]);
    l->next++;
    return &out;
}

void forget_listing(DIR *dir)
{
    pthread_mutex_lock(&mx_listings);
    if (listing *l = listing_of(dir))
        l->dir = nullptr;
    pthread_mutex_unlock(&mx_listings);
}

/* The path a directory descriptor stands for. */
bool fd_is_dev_dir(int fd)
{
    char link[64], path[kPathMax];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return false;
    path[n] = '\0';
    return is_dev_dir(path);
}

template <typename F, typename... A>
ssize_t call_next_x(std::atomic<F> &slot, const char *name, A... args)
{
    F fn = cached(slot, name);
    if (fn == nullptr) {
        errno = ENOTSUP;
        return -1;
    }
    return fn(args...);
}

} // namespace

extern "C" {

int vdev_declare(const char *path, const vdev_ops *ops, void *ctx)
{
    if (ops == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return declare(path, ops, ctx, nullptr);
}

int vdev_redirect(const char *path, const char *target)
{
    if (target == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return declare(path, nullptr, nullptr, target);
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

int vdev_ioctl_path(const char *path, unsigned long request, void *arg)
{
    if (path == nullptr) {
        errno = ENOENT;
        return -1;
    }
    pthread_mutex_lock(&mx_nodes);
    int i = find_node_locked(path);
    if (i >= 0 && nodes[i].redirect)
        i = -1;
    pthread_mutex_unlock(&mx_nodes);
    if (i < 0) {
        errno = ENOENT;
        return -1;
    }
    return node_ioctl(i, request, arg);
}

/* ---------------------------------------------------------------- the C library's names */

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_routed(path, flags, mode, [&] { return real_open(path, flags, mode); });
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_routed(path, flags, mode, [&] { return cached(next_open64, "open64", "open")(path, flags, mode); });
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_routed(path, flags, mode, [&] { return cached(next_openat, "openat")(dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_routed(path, flags, mode,
                       [&] { return cached(next_openat64, "openat64", "openat")(dirfd, path, flags, mode); });
}

int __open_2(const char *path, int flags)
{
    return open_routed(path, flags, 0, [&] { return cached(next_open_2, "__open_2")(path, flags); });
}

int __open64_2(const char *path, int flags)
{
    return open_routed(path, flags, 0, [&] { return cached(next_open64_2, "__open64_2", "__open_2")(path, flags); });
}

int __openat_2(int dirfd, const char *path, int flags)
{
    return open_routed(path, flags, 0, [&] { return cached(next_openat_2, "__openat_2")(dirfd, path, flags); });
}

int __openat64_2(int dirfd, const char *path, int flags)
{
    return open_routed(path, flags, 0,
                       [&] { return cached(next_openat64_2, "__openat64_2", "__openat_2")(dirfd, path, flags); });
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return ioctl_routed(fd, request, arg, cached(next_ioctl, "ioctl"));
}

int __ioctl_time64(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return ioctl_routed(fd, request, arg, cached(next_ioctl_time64, "__ioctl_time64", "ioctl"));
}

/* The stat and access families. Relative paths are never board nodes. */

int stat(const char *path, struct stat *st)
{
    return stat_routed(path, st, [&](const char *p) { return call_next(next_stat, "stat", p, st); });
}

int stat64(const char *path, struct stat64 *st)
{
    return stat_routed(path, st, [&](const char *p) { return call_next(next_stat64, "stat64", p, st); });
}

int lstat(const char *path, struct stat *st)
{
    return stat_routed(path, st, [&](const char *p) { return call_next(next_lstat, "lstat", p, st); });
}

int lstat64(const char *path, struct stat64 *st)
{
    return stat_routed(path, st, [&](const char *p) { return call_next(next_lstat64, "lstat64", p, st); });
}

int fstat(int fd, struct stat *st)
{
    return fstat_patched(fd, st, call_next(next_fstat, "fstat", fd, st));
}

int fstat64(int fd, struct stat64 *st)
{
    return fstat_patched(fd, st, call_next(next_fstat64, "fstat64", fd, st));
}

int fstatat(int dirfd, const char *path, struct stat *st, int flags)
{
    if (path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0)
        return fstat_patched(dirfd, st, call_next(next_fstatat, "fstatat", dirfd, path, st, flags));
    return stat_routed(path, st,
                       [&](const char *p) { return call_next(next_fstatat, "fstatat", dirfd, p, st, flags); });
}

int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags)
{
    if (path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0)
        return fstat_patched(dirfd, st, call_next(next_fstatat64, "fstatat64", dirfd, path, st, flags));
    return stat_routed(path, st,
                       [&](const char *p) { return call_next(next_fstatat64, "fstatat64", dirfd, p, st, flags); });
}

int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *st)
{
    if (path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0)
        return fstat_patched(dirfd, st, call_next(next_statx, "statx", dirfd, path, flags, mask, st));
    return stat_routed(path, st,
                       [&](const char *p) { return call_next(next_statx, "statx", dirfd, p, flags, mask, st); });
}

/* Programs built against a C library older than 2.33 call these. */
int __xstat(int, const char *path, struct stat *st)
{
    return stat(path, st);
}

int __xstat64(int, const char *path, struct stat64 *st)
{
    return stat64(path, st);
}

int __lxstat(int, const char *path, struct stat *st)
{
    return lstat(path, st);
}

int __lxstat64(int, const char *path, struct stat64 *st)
{
    return lstat64(path, st);
}

int __fxstat(int, int fd, struct stat *st)
{
    return fstat(fd, st);
}

int __fxstat64(int, int fd, struct stat64 *st)
{
    return fstat64(fd, st);
}

int __fxstatat(int, int dirfd, const char *path, struct stat *st, int flags)
{
    return fstatat(dirfd, path, st, flags);
}

int __fxstatat64(int, int dirfd, const char *path, struct stat64 *st, int flags)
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

int __stat64_time64(const char *path, struct __stat64_t64 *st)
{
    return stat_routed(path, st,
                       [&](const char *p) { return call_next(next_stat_t64, "__stat64_time64", p, st); });
}

int __lstat64_time64(const char *path, struct __stat64_t64 *st)
{
    return stat_routed(path, st,
                       [&](const char *p) { return call_next(next_lstat_t64, "__lstat64_time64", p, st); });
}

int __fstat64_time64(int fd, struct __stat64_t64 *st)
{
    return fstat_patched(fd, st, call_next(next_fstat_t64, "__fstat64_time64", fd, st));
}

int __fstatat64_time64(int dirfd, const char *path, struct __stat64_t64 *st, int flags)
{
    if (path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0)
        return fstat_patched(dirfd, st,
                             call_next(next_fstatat_t64, "__fstatat64_time64", dirfd, path, st, flags));
    return stat_routed(path, st, [&](const char *p) {
        return call_next(next_fstatat_t64, "__fstatat64_time64", dirfd, p, st, flags);
    });
}
#endif

int access(const char *path, int mode)
{
    return stat_routed(path, static_cast<no_record *>(nullptr),
                       [&](const char *p) { return call_next(next_access, "access", p, mode); });
}

int euidaccess(const char *path, int mode)
{
    return stat_routed(path, static_cast<no_record *>(nullptr),
                       [&](const char *p) { return call_next(next_euidaccess, "euidaccess", p, mode); });
}

int eaccess(const char *path, int mode)
{
    return euidaccess(path, mode);
}

int faccessat(int dirfd, const char *path, int mode, int flags)
{
    return stat_routed(path, static_cast<no_record *>(nullptr),
                       [&](const char *p) { return call_next(next_faccessat, "faccessat", dirfd, p, mode, flags); });
}

ssize_t getxattr(const char *path, const char *name, void *value, size_t size)
{
    return xattr_routed(path, -1,
                        [&](const char *p) { return call_next_x(next_getxattr, "getxattr", p, name, value, size); });
}

ssize_t lgetxattr(const char *path, const char *name, void *value, size_t size)
{
    return xattr_routed(path, -1,
                        [&](const char *p) { return call_next_x(next_lgetxattr, "lgetxattr", p, name, value, size); });
}

ssize_t listxattr(const char *path, char *list, size_t size)
{
    return xattr_routed(path, 0,
                        [&](const char *p) { return call_next_x(next_listxattr, "listxattr", p, list, size); });
}

ssize_t llistxattr(const char *path, char *list, size_t size)
{
    return xattr_routed(path, 0,
                        [&](const char *p) { return call_next_x(next_llistxattr, "llistxattr", p, list, size); });
}

/* Every node's descriptor is one of /dev/null, whose real flock would tie
 * all nodes (and every other process locking /dev/null) together: a node's
 * lock is kept here, one holder per node, released by LOCK_UN or close. A
 * lock held by another descriptor is refused with EWOULDBLOCK, blocking or
 * not; shared locks are taken as exclusive ones. */
int flock(int fd, int operation)
{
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

int close(int fd)
{
    const int i = node_of_fd(fd);
    if (i >= 0) {
        pthread_mutex_lock(&mx_nodes);
        if (nodes[i].lock_fd == fd + 1)
            nodes[i].lock_fd = 0;
        pthread_mutex_unlock(&mx_nodes);
    }
    if (fd >= 0 && fd < kMaxFds)
        fd_nodes[fd].store(0, std::memory_order_release);
    close_fn fn = cached(next_close, "close");
    if (fn == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return fn(fd);
}

/* Directory listings and globs (see "directory listings" above). glob is
 * given these as its directory functions: the C library's own glob reaches
 * the directory through internal names that nothing here replaces. */

DIR *opendir(const char *path)
{
    opendir_fn fn = cached(next_opendir, "opendir");
    if (fn == nullptr) {
        errno = ENOSYS;
        return nullptr;
    }
    DIR *dir = fn(path);
    return is_dev_dir(path) ? follow_listing(dir) : dir;
}

DIR *fdopendir(int fd)
{
    fdopendir_fn fn = cached(next_fdopendir, "fdopendir");
    if (fn == nullptr) {
        errno = ENOSYS;
        return nullptr;
    }
    DIR *dir = fn(fd);
    return dir != nullptr && fd_is_dev_dir(fd) ? follow_listing(dir) : dir;
}

struct dirent *readdir(DIR *dir)
{
    readdir_fn fn = cached(next_readdir, "readdir");
    return next_entry(dir, &listing::ent, [&](DIR *d) { return fn != nullptr ? fn(d) : nullptr; });
}

struct dirent64 *readdir64(DIR *dir)
{
    readdir64_fn fn = cached(next_readdir64, "readdir64");
    return next_entry(dir, &listing::ent64, [&](DIR *d) { return fn != nullptr ? fn(d) : nullptr; });
}

int closedir(DIR *dir)
{
    forget_listing(dir);
    closedir_fn fn = cached(next_closedir, "closedir");
    if (fn == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return fn(dir);
}

namespace {
void *glob_opendir(const char *path)
{
    return opendir(path);
}
struct dirent *glob_readdir(void *dir)
{
    return readdir(static_cast<DIR *>(dir));
}
struct dirent64 *glob_readdir64(void *dir)
{
    return readdir64(static_cast<DIR *>(dir));
}
void glob_closedir(void *dir)
{
    closedir(static_cast<DIR *>(dir));
}
int glob_stat(const char *path, struct stat *st)
{
    return stat(path, st);
}
int glob_lstat(const char *path, struct stat *st)
{
    return lstat(path, st);
}
int glob_stat64(const char *path, struct stat64 *st)
{
    return stat64(path, st);
}
int glob_lstat64(const char *path, struct stat64 *st)
{
    return lstat64(path, st);
}
} // namespace

int glob(const char *pattern, int flags, int (*errfunc)(const char *, int), glob_t *pglob)
{
    glob_fn fn = cached(next_glob, "glob");
    if (fn == nullptr)
        return GLOB_NOSPACE;
    if (pglob != nullptr && (flags & GLOB_ALTDIRFUNC) == 0) {
        pglob->gl_opendir = glob_opendir;
        pglob->gl_readdir = glob_readdir;
        pglob->gl_closedir = glob_closedir;
        pglob->gl_stat = glob_stat;
        pglob->gl_lstat = glob_lstat;
        flags |= GLOB_ALTDIRFUNC;
    }
    return fn(pattern, flags, errfunc, pglob);
}

int glob64(const char *pattern, int flags, int (*errfunc)(const char *, int), glob64_t *pglob)
{
    glob64_fn fn = cached(next_glob64, "glob64");
    if (fn == nullptr)
        return GLOB_NOSPACE;
    if (pglob != nullptr && (flags & GLOB_ALTDIRFUNC) == 0) {
        pglob->gl_opendir = glob_opendir;
        pglob->gl_readdir = glob_readdir64;
        pglob->gl_closedir = glob_closedir;
        pglob->gl_stat = glob_stat64;
        pglob->gl_lstat = glob_lstat64;
        flags |= GLOB_ALTDIRFUNC;
    }
    return fn(pattern, flags, errfunc, pglob);
}

} // extern "C"
