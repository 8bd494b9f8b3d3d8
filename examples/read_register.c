/*
 * Opens the concentrator link, writes one register, reads it back and closes.
 *
 *     read_register [usb|spi] [DEVICE]
 *
 * USB (the default) goes through the board's MCU on /dev/ttyACM0, SPI to the
 * concentrator's spidev device /dev/spidev0.0. Try it without a board:
 *
 *     melvo-sim run -- ./read_register spi
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <melvo_com.h>

#define REGISTER 0x0020
#define VALUE 0x5A

int main(int argc, char **argv)
{
    const int spi = argc > 1 && strcmp(argv[1], "spi") == 0;
    const int com_type = spi ? CNX_COM_SPI : CNX_COM_USB;
    const char *path = argc > 2 ? argv[2] : spi ? "/dev/spidev0.0" : "/dev/ttyACM0";
    uint8_t value = 0;

    if (cnx_com_open(com_type, path) != 0) {
        fprintf(stderr, "read_register: cannot open the concentrator link on %s\n", path);
        /* A failed open leaves nothing open: there is nothing to close. */
        return 1;
    }
    /* In single write mode (the mode after open) a write goes out at once. */
    if (cnx_com_w(0, REGISTER, VALUE) != 0 || cnx_com_r(0, REGISTER, &value) != 0) {
        fprintf(stderr, "read_register: register access failed\n");
        cnx_com_close();
        return 1;
    }
    printf("read_register: register 0x%04X reads %02X over %s\n", REGISTER, value, spi ? "spi" : "usb");
    if (cnx_com_close() != 0)
        return 1;
    return value == VALUE ? 0 : 1;
}
