/*
 * Device nodes at the system-call boundary. Linux has no user-space spidev or
 * i2c-dev device, so this layer answers open/ioctl/close for the paths that a
 * virtual board declares: open hands out a real descriptor (of /dev/null) and
 * remembers which node it stands for; ioctl on it goes to the node; close
 * forgets it. Fixed tty paths are redirected to real pseudo-terminals. Every
 * other path and descriptor passes through to the C library unchanged.
 *
 * While a board is active, opening an undeclared spidev, i2c-dev or board tty
 * path (/dev/spidev*, /dev/i2c-*, /dev/ttyACM*, /dev/ttyAMA*, /dev/ttyUSB*)
 * fails with ENOENT, as on a board without that device.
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

int vdev_declare(const char *path, const vdev_ops *ops, void *ctx);
int vdev_redirect(const char *path, const char *target);
void vdev_forget(const char *path);
void vdev_forget_all(void);
void vdev_set_active(int active);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_VDEV_H */
