/*
 * Device nodes at the system-call boundary. Linux has no user-space spidev or
 * i2c-dev device, so this layer answers open/ioctl/read/write/close for the
 * paths that a virtual board declares: open hands out a real descriptor (an
 * empty memory file named after the node) and remembers which node it stands
 * for, through every copy, close and exec of it; ioctl, read and write on it
 * go to the node; close forgets it. Fixed tty paths are redirected to real
 * pseudo-terminals, whose descriptors answer the modem-line and serial
 * requests as the board's USB CDC-ACM port does. Paths are resolved as the
 * kernel would before they are matched. Every other path and descriptor
 * passes through to the C library unchanged.
 *
 * While a board is active, opening an undeclared spidev, i2c-dev or board tty
 * path (/dev/spidev*, /dev/i2c-*, /dev/ttyACM*, /dev/ttyAMA*, /dev/ttyUSB*)
 * fails with ENOENT, as on a board without that device.
 *
 * The stat and access families (stat, lstat, fstat, fstatat, statx, access,
 * faccessat, euidaccess and their 64-bit and legacy __xstat names) answer for
 * declared nodes as for the character devices they stand for, and for a
 * redirected tty as for its target; an undeclared board device is absent to
 * them as to open.
 *
 * The same code is linked into the tests and melvoctl, and built as the
 * preload library behind `melvo-sim run`.
 */
#ifndef MELVO_VDEV_H
#define MELVO_VDEV_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vdev_ops {
    /* Returns the ioctl result; on failure -1 with errno set. */
    int (*ioctl)(void *ctx, const char *path, unsigned long request, void *arg);
} vdev_ops;

/* read() and write() on a node, as its driver takes them: the count moved,
 * or -1 with errno set. A node declared without them, or with NULL for one,
 * refuses it with EINVAL, as a driver without that method. */
typedef struct vdev_io_ops {
    long (*read)(void *ctx, const char *path, void *buf, size_t count);
    long (*write)(void *ctx, const char *path, const void *buf, size_t count);
} vdev_io_ops;

int vdev_declare(const char *path, const vdev_ops *ops, void *ctx);
/* The same, with read() and write() (io may be NULL). */
int vdev_declare_io(const char *path, const vdev_ops *ops, const vdev_io_ops *io, void *ctx);
int vdev_redirect(const char *path, const char *target);
void vdev_forget(const char *path);
void vdev_forget_all(void);
void vdev_set_active(int active);

/* The declared paths, for a board process that serves its nodes to others.
 * Fills path (and target, for a redirect) of the index-th declared path and
 * returns VDEV_NODE or VDEV_REDIRECT; 0 past the last one. */
#define VDEV_NODE 1
#define VDEV_REDIRECT 2
int vdev_entry(int index, char *path, size_t path_size, char *target, size_t target_size);

/* The open file a node's driver is called for: what the kernel would call
 * the driver's file, shared by the copies of a descriptor and across fork
 * and exec, a number unique on the system while it is open; 0 for a call
 * made by path (vdev_ioctl_path and the like). A driver that keeps a state
 * per open file (i2c-dev's address) keys it by this. The serving side of a
 * board in another process sets the attached process's before it calls. */
unsigned long long vdev_current_file(void);
void vdev_set_current_file(unsigned long long file);

/* Takes the descriptors this program was started with for the nodes and
 * tty paths declared now that they were opened on (a program started with
 * exec by one that had them open). */
void vdev_adopt_inherited(void);

/* An ioctl on the declared node at path, as if on a descriptor opened on it;
 * -1 with ENOENT when no node is declared there. */
int vdev_ioctl_path(const char *path, unsigned long request, void *arg);
/* read() and write() on the declared node at path, likewise. */
long vdev_read_path(const char *path, void *buf, size_t count);
long vdev_write_path(const char *path, const void *buf, size_t count);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_VDEV_H */
