/*
 * modemcheck: asks the modem on the host's UART who it is. Sends "ATI\r" on
 * /dev/ttyAMA0 at 115200 baud, 8N1, waits 200 ms and copies what the modem
 * answered to standard output.
 *
 * Exit status 1 when the UART cannot be opened or set up, else 0: a modem
 * that does not answer is no failure of the program (it prints nothing).
 */
#define _DEFAULT_SOURCE /* usleep */

#include "modemcheck_serial.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(void)
{
    char buff[512];
    const char *dev = "/dev/ttyAMA0";

    /* 0 is a good descriptor: a service manager may start us with standard
     * input closed, and then the UART is the first thing opened. */
    int fd = OpenDev(dev);
    if (fd < 0) {
        printf("Can't Open Serial Port!\n");
        return 1;
    }

    set_speed(fd, 115200);
    if (set_Parity(fd, 8, 1, 'N') == 0) {
        printf("Set Parity Error\n");
        return 1;
    }

    memset(buff, 0, sizeof buff);
    memcpy(buff, "ATI\r", 4);
    if (write(fd, buff, 4) < 0) {
        /* Not examined: a modem that took nothing answers nothing. */
    }
    usleep(200000);

    /* Two bytes at a time into a zeroed buffer, so that each piece is a
     * terminated text; the descriptor does not block, so the loop ends at
     * the first moment nothing more is waiting. */
    memset(buff, 0, sizeof buff);
    for (;;) {
        ssize_t nread = read(fd, buff, 2);
        if (nread <= 0)
            break;
        printf("%s", buff);
        memset(buff, 0, sizeof buff);
    }

    close(fd);
    return 0;
}
