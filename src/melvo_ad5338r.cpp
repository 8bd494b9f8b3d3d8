/*
 * melvo_ad5338r: configuration of the AD5338R. The steps follow each other
 * without a wait: the converter takes each command at the end of its message.
 */
#include "melvo_log_print.h"
#include "melvo_ad5338r.h"

#include "melvo_i2c.h"

#include <stdio.h>

/* Command bytes: command in the high nibble, channel bits in the low one. */
#define AD5338R_SOFT_RESET 0x69 /* software reset, both channels */
#define AD5338R_POWER 0x40      /* power-down/up; data 0x0000: both channels normal */
#define AD5338R_REFERENCE 0x70  /* internal reference set-up; data 0x0000: on */

int ad5338r_write(int i2c_fd, uint8_t device_addr, const uint8_t command[3])
{
    if (i2c_linuxdev_write_buffer(i2c_fd, device_addr, command, 3) != 0) {
        melvo_printf("ERROR: failed to write AD5338R command\n");
        return -1;
    }
    return 0;
}

int ad5338r_configure(int i2c_fd, uint8_t device_addr)
{
    if (i2c_fd <= 0) {
        melvo_printf("ERROR: invalid I2C file descriptor\n");
        return -1;
    }

    if (i2c_linuxdev_write(i2c_fd, device_addr, AD5338R_SOFT_RESET, 0x00) != 0) {
        melvo_printf("ERROR: AD5338R software reset failed\n");
        return -1;
    }

    const uint8_t normal[3] = {AD5338R_POWER, 0x00, 0x00};
    if (ad5338r_write(i2c_fd, device_addr, normal) != 0) {
        melvo_printf("ERROR: AD5338R failed to set to normal operation\n");
        return -1;
    }

    const uint8_t reference_on[3] = {AD5338R_REFERENCE, 0x00, 0x00};
    if (ad5338r_write(i2c_fd, device_addr, reference_on) != 0) {
        melvo_printf("ERROR: AD5338R failed to set internal reference ON\n");
        return -1;
    }

    melvo_printf("INFO: AD5338R is configured\n");
    return 0;
}
