/*
 * One virtual board for many processes. The process that holds the board
 * serves every node it has declared on a Unix socket; a process that attaches
 * to that socket declares the same paths in its own device layer, and each
 * ioctl on them travels to the board and back: the request number, the
 * argument's bytes and the bytes its pointers lead to (spi_ioc_transfer
 * arrays with their tx and rx buffers, i2c_rdwr_ioctl_data with its i2c_msg
 * array and their buffers, i2c_smbus_ioctl_data, plain-integer requests such
 * as I2C_SLAVE, and any _IOC-encoded request by its size and direction).
 * Redirected tty paths are declared as the same redirects.
 *
 * Nothing here knows the board's devices: a node declared later with
 * vdev_declare or vboard_declare_spidev is served the same way.
 */
#ifndef MELVO_VREMOTE_H
#define MELVO_VREMOTE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Serves this process's declared nodes on a Unix socket at socket_path
 * (created here, removed by vremote_serve_stop). 0 / -1 with errno. */
int vremote_serve(const char *socket_path);
void vremote_serve_stop(void);

/* Declares in this process every path that the board at socket_path serves
 * and makes the device layer active. 0 / -1 with errno. */
int vremote_attach(const char *socket_path);

/* Declares local_path as a node whose ioctls go to the board's remote_path. */
int vremote_forward(const char *socket_path, const char *local_path, const char *remote_path);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_VREMOTE_H */
