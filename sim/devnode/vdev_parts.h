/*
 * What the sources of the device layer share: the table of declared nodes
 * and the descriptors handed out for them, and the way to the C library's
 * next definition of a name. Only the device layer's sources include this.
 *
 *   vdev.cpp       the table, the routing to nodes and the layer's start
 *   vdev_open.cpp  the open family
 *   vdev_call.cpp  ioctl, read and write on a node, a redirected tty's lines
 *   vdev_fd.cpp    the descriptor table: dup, fcntl, flock and close
 *   vdev_stat.cpp  the stat, access and xattr families
 *   vdev_dir.cpp   directory listings of /dev and globs
 */
#ifndef MELVO_VDEV_PARTS_H
#define MELVO_VDEV_PARTS_H

#include "vdev.h"

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/types.h>
#include <type_traits>

namespace vdev_parts __attribute__((visibility("hidden"))) {

inline constexpr int kMaxNodes = 32;
inline constexpr int kMaxFds = 4096;
inline constexpr size_t kPathMax = 96;

/* What a USB CDC-ACM port keeps of its lines and serial settings. */
struct tty_lines {
    int out;            /* TIOCM_DTR and TIOCM_RTS as last set */
    bool low_latency;
    unsigned close_delay;  /* hundredths of a second */
    unsigned closing_wait;
};

struct node {
    bool used;
    bool redirect;
    char path[kPathMax];
    char target[kPathMax];
    const vdev_ops *ops;
    const vdev_io_ops *io;
    void *ctx;
    dev_t rdev; /* the device number stat shows for it */
    tty_lines lines; /* a redirected tty's modem lines and serial settings */
    int lock_fd; /* descriptor + 1 that holds the node's flock, 0 for none */
};

extern pthread_mutex_t mx_nodes;
extern node nodes[kMaxNodes];
extern std::atomic<bool> layer_active;
/* Node index + 1 for each descriptor handed out for a node, 0 for any other. */
extern std::atomic<int> fd_nodes[kMaxFds];
/* Redirect index + 1 for each descriptor opened through a redirected tty path. */
extern std::atomic<int> fd_ttys[kMaxFds];
/* The open file each node descriptor stands for (vdev_current_file). */
extern std::atomic<unsigned long long> fd_files[kMaxFds];
/* The open file of a node's descriptor, from its memory file. */
unsigned long long file_of_descriptor(int fd);

using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
using open2_fn = int (*)(const char *, int);
using openat2_fn = int (*)(int, const char *, int);
using ioctl_fn = int (*)(int, unsigned long, ...);
using close_fn = int (*)(int);
using flock_fn = int (*)(int, int);
using read_fn = ssize_t (*)(int, void *, size_t);
using write_fn = ssize_t (*)(int, const void *, size_t);

/* The layer's entry points before it is ready: a library's constructor
 * may call one (a C library function this layer answers) before this
 * layer's own constructor has run, and, under the thread sanitizer, before
 * the sanitizer's runtime has started, when any instrumented code crashes.
 * Each entry point is left uninstrumented and, until then, only hands the
 * call to the C library's next definition. */
#define VDEV_ENTRY __attribute__((no_sanitize("thread")))
extern int layer_ready; /* set once, by the layer's first constructor */

VDEV_ENTRY __attribute__((always_inline)) inline bool early()
{
    return __atomic_load_n(&layer_ready, __ATOMIC_ACQUIRE) == 0;
}

/* The next definition of name called with args, found afresh (nothing
 * cached, nothing instrumented): -1 or NULL with ENOSYS where there is
 * none. */
template <typename F, typename... A>
VDEV_ENTRY __attribute__((always_inline)) inline auto early_call(const char *name, A... args)
{
    using R = decltype(static_cast<F>(nullptr)(args...));
    F fn = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    if constexpr (std::is_void_v<R>) {
        if (fn != nullptr)
            fn(args...);
    } else {
        if (fn == nullptr) {
            errno = ENOSYS;
            if constexpr (std::is_pointer_v<R>)
                return static_cast<R>(nullptr);
            else
                return static_cast<R>(-1);
        }
        return fn(args...);
    }
}

template <typename F>
inline F next_symbol(const char *name, const char *fallback = nullptr)
{
    void *sym = dlsym(RTLD_NEXT, name);
    if (sym == nullptr && fallback != nullptr)
        sym = dlsym(RTLD_NEXT, fallback);
    return reinterpret_cast<F>(sym);
}

/* Resolved on first use: a constructor would run too late for calls made
 * by other constructors. */
template <typename F>
inline F cached(std::atomic<F> &slot, const char *name, const char *fallback = nullptr)
{
    F fn = slot.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = next_symbol<F>(name, fallback);
        slot.store(fn, std::memory_order_release);
    }
    return fn;
}

/* Calls the next definition, or fails with ENOSYS where the C library has none. */
template <typename F, typename... A>
inline int call_next(std::atomic<F> &slot, const char *name, A... args)
{
    F fn = cached(slot, name);
    if (fn == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return fn(args...);
}

/* As call_next, failing with ENOTSUP (the xattr family's "none"). */
template <typename F, typename... A>
inline ssize_t call_next_x(std::atomic<F> &slot, const char *name, A... args)
{
    F fn = cached(slot, name);
    if (fn == nullptr) {
        errno = ENOTSUP;
        return -1;
    }
    return fn(args...);
}

/* The routing of paths and descriptors to nodes (vdev.cpp). */
int real_open(const char *path, int flags, mode_t mode);
/* A fresh descriptor standing for node index (vdev.cpp), or -1. */
int open_node(int index, int flags);
/* A descriptor of a redirected tty's target, remembered as its port. */
int open_tty(int index, const char *target, int flags, mode_t mode);
bool is_board_device_path(const char *path);
/* Called with mx_nodes held. */
int find_node_locked(const char *path);
/* The node (not a redirect) declared at path, or -1. */
int index_of_path(const char *path);
enum class route { pass, redirect, node, absent };

struct lookup {
    route how;
    int index;
    dev_t rdev;
    char target[kPathMax];
};
/* Where a path leads, resolved as the kernel would (vdev_path.cpp): from
 * dirfd (AT_FDCWD: the working directory) for a relative one, through
 * symlinks (the last one only with follow), `.`, `..` and repeated
 * slashes. */
lookup route_path_at(int dirfd, const char *path, bool follow);
inline lookup route_path(const char *path)
{
    return route_path_at(-100 /* AT_FDCWD */, path, true);
}
/* The exact match of an already resolved path (vdev.cpp). */
lookup route_resolved(const char *path);
/* Nodes declared or the layer active: else no path is looked at. */
extern std::atomic<int> nodes_declared;
int node_of_fd(int fd);
/* The redirect index of a descriptor opened through a tty path, or -1. */
int tty_of_fd(int fd);

/* The descriptor table (vdev_fd.cpp): what a descriptor stands for follows
 * it through every call that copies, closes or inherits it. */
void fd_forget(int fd);
void fd_copy(int from, int to);
/* The process whose table this is: a child made with fork gets a copy of its
 * own (the fork handlers note it), while one made with vfork or clone(CLONE_VM)
 * shares its parent's memory until it execs, and must leave the parent's
 * table alone when it closes or copies descriptors of its own. */
void note_table_owner(void);
/* The name a node's descriptor carries, so that a program started with
 * exec finds which node its inherited descriptors are. */
inline constexpr char kNodeFdName[] = "melvo-node:";
dev_t node_rdev(const char *path, int index);
dev_t rdev_of_fd(int fd);

} // namespace vdev_parts

#endif /* MELVO_VDEV_PARTS_H */
