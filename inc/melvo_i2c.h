/**
 * @file
 * melvo_i2c: peripherals on one of the host's I2C buses through Linux i2c-dev.
 *
 * No state: the caller owns the descriptor from a successful open to its
 * close and passes it, with the peripheral's 7-bit address, to every
 * transfer. Each transfer is one I2C_RDWR request, which the kernel performs
 * as a unit on the bus:
 * @code{.unparsed}
 *   register read:  write of register_addr, then (repeated start, no stop)
 *                   a read of one byte
 *   register write: one message, register_addr then data
 *   raw write:      one message of the caller's bytes
 * @endcode
 * Every message carries the address given to the call, not the one bound at
 * open. Nothing is printed here; callers print their own lines.
 */
#ifndef MELVO_I2C_H
#define MELVO_I2C_H

#include "melvo_export.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the node read-write and binds it to device_addr (I2C_SLAVE). A node
 * that refuses the binding (no I2C bus, or an address the kernel will not
 * take) is closed again. *i2c_fd is written only on success. 0 / -1. */
/**
 * Opens an i2c-dev node read-write and binds it to a peripheral
 * (I2C_SLAVE).
 *
 * @param device_path the node, such as /dev/i2c-1.
 * @param device_addr the peripheral's 7-bit address.
 * @param i2c_fd      receives the descriptor, only on success.
 * @return 0, or -1 without a line (null arguments, the open failed, or the
 *         binding was refused: no I2C bus there, or an address the kernel
 *         will not take; the node is closed again and errno tells why).
 */
MELVO_API int i2c_linuxdev_open(const char *device_path, uint8_t device_addr, int *i2c_fd);

/* After a failed read the byte at *data is not meaningful. 0 / -1. */
/**
 * Reads one register of a peripheral: a write of @p register_addr, then a
 * one-byte read after a repeated start, in one I2C_RDWR request.
 *
 * @param i2c_fd        the descriptor from i2c_linuxdev_open().
 * @param device_addr   the peripheral's 7-bit address.
 * @param register_addr the register.
 * @param data          receives the value; null is refused.
 * @return 0, or -1 without a line; @p data is then not meaningful.
 */
MELVO_API int i2c_linuxdev_read(int i2c_fd, uint8_t device_addr, uint8_t register_addr, uint8_t *data);
/**
 * Writes one register of a peripheral: one message, @p register_addr then
 * @p data.
 *
 * @param i2c_fd        the descriptor from i2c_linuxdev_open().
 * @param device_addr   the peripheral's 7-bit address.
 * @param register_addr the register.
 * @param data          the value.
 * @return 0, or -1 without a line.
 */
MELVO_API int i2c_linuxdev_write(int i2c_fd, uint8_t device_addr, uint8_t register_addr, uint8_t data);
/* At most 255 bytes as one message; a size of 0 sends the address alone. */
/**
 * Writes the caller's bytes to a peripheral as one message.
 *
 * @param i2c_fd      the descriptor from i2c_linuxdev_open().
 * @param device_addr the peripheral's 7-bit address.
 * @param buffer      the bytes; null is refused.
 * @param size        their number, at most 255; 0 sends the address alone.
 * @return 0, or -1 without a line.
 */
MELVO_API int i2c_linuxdev_write_buffer(int i2c_fd, uint8_t device_addr, const uint8_t *buffer, uint8_t size);

/**
 * Closes the descriptor.
 *
 * @param i2c_fd the descriptor from i2c_linuxdev_open().
 * @return 0, or -1 without a line.
 */
MELVO_API int i2c_linuxdev_close(int i2c_fd);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_I2C_H */
