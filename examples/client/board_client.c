/*
 * A small integrator's program: opens the concentrator link over USB, writes
 * a few registers in bulk, reads them back, shows the MCU's temperature and
 * closes. Build it against the installed library:
 *
 *     cc -std=c11 board_client.c $(pkg-config --cflags --libs melvo) -o board_client
 *
 * and try it without a board:  melvo-sim run -- ./board_client
 */
#include <stdint.h>
#include <stdio.h>

#include <melvo_com.h>

int main(int argc, char **argv)
{
    const char *port = argc > 1 ? argv[1] : "/dev/ttyACM0";
    const uint8_t pattern[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    uint8_t back[4] = {0};
    float temperature = 0.0f;
    int failed = 0;

    if (cnx_com_open(CNX_COM_USB, port) != 0) {
        fprintf(stderr, "board_client: cannot open %s\n", port);
        if (cnx_com_target() != NULL)
            cnx_com_close();
        return 1;
    }
    failed |= cnx_com_set_write_mode(1);
    for (uint16_t i = 0; i < 4; i++)
        failed |= cnx_com_w(0, (uint16_t)(0x0200 + i), pattern[i]);
    failed |= cnx_com_flush();
    failed |= cnx_com_rb(0, 0x0200, back, sizeof back);
    failed |= cnx_com_get_temperature(&temperature);
    printf("board_client: registers 0x0200..0x0203 read %02X %02X %02X %02X, temperature %.1f C\n", back[0], back[1],
           back[2], back[3], temperature);
    for (int i = 0; i < 4; i++)
        failed |= back[i] != pattern[i];
    failed |= cnx_com_close();
    return failed ? 1 : 0;
}
