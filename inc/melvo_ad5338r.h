/**
 * @file
 * melvo_ad5338r: brings the board's AD5338R digital-to-analogue converter into
 * a known state over I2C: software reset, normal operation, internal
 * reference on. It sets no output levels.
 *
 * The caller opens the bus with i2c_linuxdev_open, passes the descriptor and
 * the converter's address, and closes the bus afterwards. Failures print one
 * line each on standard output, the lowest layer first.
 */
#ifndef MELVO_AD5338R_H
#define MELVO_AD5338R_H

#include "melvo_export.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes one command byte and its two data bytes as one I2C message. 0 / -1. */
/**
 * Writes one command byte and its two data bytes as one I2C message.
 *
 * @param i2c_fd      the bus, from i2c_linuxdev_open().
 * @param device_addr the converter's 7-bit address.
 * @param command     the command byte, then the data bytes, most
 *                    significant first.
 * @return 0, or -1 with "ERROR: failed to write AD5338R command".
 */
MELVO_API int ad5338r_write(int i2c_fd, uint8_t device_addr, const uint8_t command[3]);

/* The three configuration steps, in order, stopping at the first failure;
 * the steps before it stay done on the device. A descriptor of 0 or below is
 * refused before anything is sent. 0 / -1. */
/**
 * Configures the converter: software reset, normal operation of both
 * channels, internal reference on; then "INFO: AD5338R is configured".
 *
 * @param i2c_fd      the bus, from i2c_linuxdev_open(); 0 or below is
 *                    refused with "ERROR: invalid I2C file descriptor" before
 *                    anything is sent.
 * @param device_addr the converter's 7-bit address.
 * @return 0, or -1 at the first failed step with "ERROR: AD5338R software
 *         reset failed", "ERROR: AD5338R failed to set to normal operation"
 *         or "ERROR: AD5338R failed to set internal reference ON" (after the
 *         write line); the steps before it stay done. Run it again to
 *         recover.
 */
MELVO_API int ad5338r_configure(int i2c_fd, uint8_t device_addr);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_AD5338R_H */
