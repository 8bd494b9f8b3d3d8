/*
 * Paths of the device layer: every path a program gives is resolved as the
 * kernel would resolve it (from the working directory or a directory
 * descriptor, through symlinks, `.`, `..` and repeated slashes) before it
 * is matched against the declared nodes, so that a udev-style link to a
 * node, `/dev/./spidev0.0` or `spidev0.0` after chdir("/dev") reach the
 * node as on a board. The C library's entry points that open or resolve a
 * path inside themselves, past the layer's open, are answered here too:
 * fopen, freopen and fclose, realpath and canonicalize_file_name, readlink (of
 * /proc/self/fd/N for a node's descriptor).
 *
 * What is matched is only ever the resolved path; what passes through to the
 * C library is always the path as the program gave it.
 */
/* This file defines the C library's own names: it must see their plain
 * declarations, not the fortified or 64-bit redirected ones. */
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include "vdev.h"
#include "vdev_parts.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace vdev_parts;

namespace {

using readlink_fn = ssize_t (*)(const char *, char *, size_t);
using realpath_fn = char *(*)(const char *, char *);
using fopen_fn = FILE *(*)(const char *, const char *);
using fdopen_fn = FILE *(*)(int, const char *);
using freopen_fn = FILE *(*)(const char *, const char *, FILE *);
std::atomic<readlink_fn> next_readlink{nullptr};
std::atomic<realpath_fn> next_realpath{nullptr};
std::atomic<fopen_fn> next_fopen{nullptr}, next_fopen64{nullptr};
std::atomic<fdopen_fn> next_fdopen{nullptr};
std::atomic<freopen_fn> next_freopen{nullptr}, next_freopen64{nullptr};
using fclose_fn = int (*)(FILE *);
std::atomic<fclose_fn> next_fclose{nullptr};

/* The kernel follows at most 40 symlinks in one lookup. */
constexpr int kMaxLinks = 40;

ssize_t real_readlink(const char *path, char *buf, size_t size)
{
    readlink_fn fn = cached(next_readlink, "readlink");
    if (fn == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return fn(path, buf, size);
}

/* The declared path a descriptor stands for, or false. */
bool path_of_fd(int fd, char *out, size_t size)
{
    int index = node_of_fd(fd);
    if (index < 0)
        index = tty_of_fd(fd);
    if (index < 0)
        return false;
    pthread_mutex_lock(&mx_nodes);
    const bool used = nodes[index].used;
    if (used)
        snprintf(out, size, "%s", nodes[index].path);
    pthread_mutex_unlock(&mx_nodes);
    return used;
}

/* The descriptor N of a resolved /proc/self/fd/N (or /proc/PID/fd/N of this
 * process), or -1. */
int fd_of_proc_path(const char *path)
{
    char self[32];
    snprintf(self, sizeof self, "/proc/%d/fd/", static_cast<int>(getpid()));
    const char *rest = nullptr;
    if (strncmp(path, self, strlen(self)) == 0)
        rest = path + strlen(self);
    else if (strncmp(path, "/proc/self/fd/", 14) == 0)
        rest = path + 14;
    if (rest == nullptr || *rest < '0' || *rest > '9')
        return -1;
    char *end = nullptr;
    long fd = strtol(rest, &end, 10);
    return (*end == '\0' && fd < kMaxFds) ? static_cast<int>(fd) : -1;
}

void drop_last(char *out)
{
    char *slash = strrchr(out, '/');
    if (slash != nullptr)
        *slash = '\0';
}

/* The directory a relative path starts from, into out. */
bool start_dir(int dirfd, char *out, size_t size)
{
    if (dirfd == AT_FDCWD)
        return getcwd(out, size) != nullptr;
    char link[32];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = real_readlink(link, out, size - 1);
    if (n <= 0 || out[0] != '/')
        return false;
    out[n] = '\0';
    return true;
}

/* Resolves path into out (PATH_MAX bytes), without a trailing slash, "/"
 * for the root. False when it cannot be resolved here (too long, too many
 * links, a directory descriptor that is none): the C library then has the
 * path and says what the kernel says. */
bool resolve(int dirfd, const char *path, bool follow, char *out)
{
    char rest[PATH_MAX * 2], link[PATH_MAX];
    if (strlen(path) >= PATH_MAX)
        return false;
    out[0] = '\0';
    if (path[0] != '/') {
        if (!start_dir(dirfd, out, PATH_MAX))
            return false;
        if (strcmp(out, "/") == 0)
            out[0] = '\0';
    }
    snprintf(rest, sizeof rest, "%s", path);
    int links = 0;
    char *p = rest;
    for (;;) {
        while (*p == '/')
            p++;
        if (*p == '\0')
            break;
        char *end = strchrnul(p, '/');
        const size_t len = static_cast<size_t>(end - p);
        const bool last = *end == '\0';
        if (len == 1 && p[0] == '.') {
            p = end;
            continue;
        }
        if (len == 2 && p[0] == '.' && p[1] == '.') {
            drop_last(out);
            p = end;
            continue;
        }
        const size_t have = strlen(out);
        if (have + 1 + len >= PATH_MAX)
            return false;
        out[have] = '/';
        memcpy(out + have + 1, p, len);
        out[have + 1 + len] = '\0';
        p = end;
        if (last && !follow)
            break;
        const int fd = fd_of_proc_path(out);
        if (fd >= 0 && path_of_fd(fd, out, PATH_MAX))
            continue; /* a node's own descriptor: the node again */
        ssize_t n = real_readlink(out, link, sizeof link - 1);
        if (n <= 0)
            continue; /* no symlink (or nothing there): kept as it is */
        if (++links > kMaxLinks)
            return false;
        link[n] = '\0';
        char joined[sizeof rest];
        if (snprintf(joined, sizeof joined, "%s/%s", link, p) >= static_cast<int>(sizeof joined))
            return false;
        snprintf(rest, sizeof rest, "%s", joined);
        p = rest;
        if (link[0] == '/')
            out[0] = '\0';
        else
            drop_last(out);
    }
    if (out[0] == '\0')
        strcpy(out, "/");
    return true;
}

/* The open flags of a stdio mode. */
int flags_of_mode(const char *mode)
{
    int flags = 0;
    switch (mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: return -1;
    }
    for (const char *m = mode + 1; *m != '\0' && *m != ','; m++) {
        if (*m == '+')
            flags = (flags & ~O_ACCMODE) | O_RDWR;
        else if (*m == 'e')
            flags |= O_CLOEXEC;
        else if (*m == 'x')
            flags |= O_EXCL;
    }
    return flags;
}

/* The descriptor a stdio stream on a routed path gets, or -1 with errno;
 * -2 when the path is the host's. */
int open_for_stream(const char *path, const char *mode)
{
    lookup r = route_path(path);
    if (r.how == route::pass)
        return -2;
    const int flags = mode != nullptr ? flags_of_mode(mode) : -1;
    if (flags < 0) {
        errno = EINVAL;
        return -1;
    }
    switch (r.how) {
    case route::node: return open_node(r.index, flags);
    case route::redirect: return open_tty(r.index, r.target, flags, 0666);
    default: errno = ENOENT; return -1;
    }
}

/* A stream on a node reads and writes its memory file, not the node (the
 * C library's stdio calls the kernel from inside itself): it is there for
 * the descriptor under it, which ioctl and read and write reach. */
FILE *stream_on(const char *path, const char *mode, fopen_fn pass)
{
    int fd = open_for_stream(path, mode);
    if (fd == -2)
        return pass != nullptr ? pass(path, mode) : nullptr;
    if (fd < 0)
        return nullptr;
    fdopen_fn fn = cached(next_fdopen, "fdopen");
    FILE *f = fn != nullptr ? fn(fd, mode) : nullptr;
    if (f == nullptr)
        close(fd);
    return f;
}

FILE *restream(const char *path, const char *mode, FILE *stream, freopen_fn pass)
{
    int fd = path != nullptr ? open_for_stream(path, mode) : -2;
    if (fd == -2)
        return pass != nullptr ? pass(path, mode, stream) : nullptr;
    if (fd < 0)
        return nullptr;
    fflush(stream);
    const int at = fileno(stream);
    if (at < 0 || dup2(fd, at) < 0) {
        close(fd);
        return nullptr;
    }
    close(fd);
    clearerr(stream);
    return stream;
}

/* realpath for a routed path: the node's own path, as the kernel's for a
 * device file. */
char *realpath_routed(const char *path, char *resolved, realpath_fn pass)
{
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    lookup r = route_path(path);
    if (r.how == route::pass)
        return pass != nullptr ? pass(path, resolved) : nullptr;
    if (r.how == route::absent) {
        errno = ENOENT;
        return nullptr;
    }
    char own[PATH_MAX];
    pthread_mutex_lock(&mx_nodes);
    snprintf(own, sizeof own, "%s", nodes[r.index].path);
    pthread_mutex_unlock(&mx_nodes);
    if (resolved == nullptr)
        return strdup(own);
    return strcpy(resolved, own);
}

ssize_t readlink_routed(int dirfd, const char *path, char *buf, size_t size)
{
    char where[PATH_MAX], own[kPathMax];
    if (path == nullptr || nodes_declared.load() == 0 || !resolve(dirfd, path, false, where))
        return -2;
    const int fd = fd_of_proc_path(where);
    if (fd < 0 || !path_of_fd(fd, own, sizeof own))
        return -2;
    const size_t n = std::min(strlen(own), size);
    memcpy(buf, own, n);
    return static_cast<ssize_t>(n);
}

} // namespace

namespace vdev_parts __attribute__((visibility("hidden"))) {

lookup route_path_at(int dirfd, const char *path, bool follow)
{
    if (path == nullptr || path[0] == '\0' || (nodes_declared.load() == 0 && !layer_active.load()))
        return lookup{route::pass, -1, 0, {0}};
    /* The common case first: a node's path as declared. */
    if (path[0] == '/') {
        lookup r = route_resolved(path);
        if (r.how != route::pass)
            return r;
    }
    char where[PATH_MAX];
    if (!resolve(dirfd, path, follow, where))
        return lookup{route::pass, -1, 0, {0}};
    return route_resolved(where);
}

} // namespace vdev_parts

extern "C" {

VDEV_ENTRY char *realpath(const char *path, char *resolved)
{
    if (early())
        return early_call<char * (*)(const char *, char *)>("realpath", path, resolved);
    return realpath_routed(path, resolved, cached(next_realpath, "realpath"));
}

VDEV_ENTRY char *__realpath_chk(const char *path, char *resolved, size_t)
{
    return realpath(path, resolved);
}

VDEV_ENTRY char *canonicalize_file_name(const char *path)
{
    if (early())
        return early_call<char * (*)(const char *)>("canonicalize_file_name", path);
    return realpath(path, nullptr);
}

VDEV_ENTRY ssize_t readlink(const char *path, char *buf, size_t size)
{
    if (early())
        return early_call<ssize_t (*)(const char *, char *, size_t)>("readlink", path, buf, size);
    ssize_t n = readlink_routed(AT_FDCWD, path, buf, size);
    return n != -2 ? n : real_readlink(path, buf, size);
}

VDEV_ENTRY ssize_t readlinkat(int dirfd, const char *path, char *buf, size_t size)
{
    if (early())
        return early_call<ssize_t (*)(int, const char *, char *, size_t)>("readlinkat", dirfd, path, buf, size);
    ssize_t n = readlink_routed(dirfd, path, buf, size);
    if (n != -2)
        return n;
    using readlinkat_fn = ssize_t (*)(int, const char *, char *, size_t);
    static std::atomic<readlinkat_fn> next{nullptr};
    readlinkat_fn fn = cached(next, "readlinkat");
    if (fn == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return fn(dirfd, path, buf, size);
}

VDEV_ENTRY ssize_t __readlink_chk(const char *path, char *buf, size_t size, size_t)
{
    return readlink(path, buf, size);
}

VDEV_ENTRY ssize_t __readlinkat_chk(int dirfd, const char *path, char *buf, size_t size, size_t)
{
    return readlinkat(dirfd, path, buf, size);
}

VDEV_ENTRY FILE *fopen(const char *path, const char *mode)
{
    if (early())
        return early_call<FILE * (*)(const char *, const char *)>("fopen", path, mode);
    return stream_on(path, mode, cached(next_fopen, "fopen"));
}

VDEV_ENTRY FILE *fopen64(const char *path, const char *mode)
{
    if (early())
        return early_call<FILE * (*)(const char *, const char *)>("fopen64", path, mode);
    return stream_on(path, mode, cached(next_fopen64, "fopen64", "fopen"));
}

VDEV_ENTRY FILE *freopen(const char *path, const char *mode, FILE *stream)
{
    if (early())
        return early_call<FILE * (*)(const char *, const char *, FILE *)>("freopen", path, mode, stream);
    return restream(path, mode, stream, cached(next_freopen, "freopen"));
}

VDEV_ENTRY FILE *freopen64(const char *path, const char *mode, FILE *stream)
{
    if (early())
        return early_call<FILE * (*)(const char *, const char *, FILE *)>("freopen64", path, mode, stream);
    return restream(path, mode, stream, cached(next_freopen64, "freopen64", "freopen"));
}

/* The C library closes a stream's descriptor from inside itself: the
 * number stops standing for its node here. */
VDEV_ENTRY int fclose(FILE *stream)
{
    if (early())
        return early_call<fclose_fn>("fclose", stream);
    const int fd = stream != nullptr ? fileno(stream) : -1;
    const bool routed = node_of_fd(fd) >= 0 || tty_of_fd(fd) >= 0;
    fclose_fn fn = cached(next_fclose, "fclose");
    if (fn == nullptr) {
        errno = ENOSYS;
        return EOF;
    }
    int rc = fn(stream);
    if (routed)
        fd_forget(fd);
    return rc;
}

} // extern "C"
