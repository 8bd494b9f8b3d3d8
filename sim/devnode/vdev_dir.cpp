/*
 * Directory listings of the device layer (see vdev_parts.h).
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


using namespace vdev_parts;

namespace {

/* The host's own lstat, for the nodes a listing of /dev must not repeat. */
using stat_fn = int (*)(const char *, struct stat *);
std::atomic<stat_fn> next_lstat{nullptr};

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
    /* A name too long for any node of the board is the host's own. */
    char path[kPathMax + 8];
    const int n = snprintf(path, sizeof path, "/dev/%s", name);
    if (n < 0 || (size_t)n >= sizeof path)
        return false;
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

} // namespace

extern "C" {

/* Directory listings and globs (see "directory listings" above). glob is
 * given these as its directory functions: the C library's own glob reaches
 * the directory through internal names that nothing here replaces. */

VDEV_ENTRY DIR *opendir(const char *path)
{
    if (early())
        return early_call<DIR * (*)(const char *)>("opendir", path);
    opendir_fn fn = cached(next_opendir, "opendir");
    if (fn == nullptr) {
        errno = ENOSYS;
        return nullptr;
    }
    DIR *dir = fn(path);
    return is_dev_dir(path) ? follow_listing(dir) : dir;
}

VDEV_ENTRY DIR *fdopendir(int fd)
{
    if (early())
        return early_call<DIR * (*)(int)>("fdopendir", fd);
    fdopendir_fn fn = cached(next_fdopendir, "fdopendir");
    if (fn == nullptr) {
        errno = ENOSYS;
        return nullptr;
    }
    DIR *dir = fn(fd);
    return dir != nullptr && fd_is_dev_dir(fd) ? follow_listing(dir) : dir;
}

VDEV_ENTRY struct dirent *readdir(DIR *dir)
{
    if (early())
        return early_call<struct dirent * (*)(DIR *)>("readdir", dir);
    readdir_fn fn = cached(next_readdir, "readdir");
    return next_entry(dir, &listing::ent, [&](DIR *d) { return fn != nullptr ? fn(d) : nullptr; });
}

VDEV_ENTRY struct dirent64 *readdir64(DIR *dir)
{
    if (early())
        return early_call<struct dirent64 * (*)(DIR *)>("readdir64", dir);
    readdir64_fn fn = cached(next_readdir64, "readdir64");
    return next_entry(dir, &listing::ent64, [&](DIR *d) { return fn != nullptr ? fn(d) : nullptr; });
}

VDEV_ENTRY int closedir(DIR *dir)
{
    if (early())
        return early_call<int (*)(DIR *)>("closedir", dir);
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

VDEV_ENTRY int glob(const char *pattern, int flags, int (*errfunc)(const char *, int), glob_t *pglob)
{
    if (early())
        return early_call<int (*)(const char *, int, int (*)(const char *, int), glob_t *)>("glob", pattern, flags, errfunc, pglob);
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

VDEV_ENTRY int glob64(const char *pattern, int flags, int (*errfunc)(const char *, int), glob64_t *pglob)
{
    if (early())
        return early_call<int (*)(const char *, int, int (*)(const char *, int), glob64_t *)>("glob64", pattern, flags, errfunc, pglob);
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
