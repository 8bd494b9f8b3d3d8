/*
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

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes one command byte and its two data bytes as one I2C message. 0 / -1. */
int ad5338r_write(int i2c_fd, uint8_t device_addr, const uint8_t command[3]);

/* The three configuration steps, in order, stopping at the first failure;
 * the steps before it stay done on the device. A descriptor of 0 or below is
 * refused before anything is sent. 0 / -1. */
int ad5338r_configure(int i2c_fd, uint8_t device_addr);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_AD5338R_H */
