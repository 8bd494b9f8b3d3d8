/*
 * modemcheck's serial line: the UART's speed and character format, set with
 * termios on the one record read from the device.
 */
#include "modemcheck_serial.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

/* The same eight speeds twice over, as the tables have always been laid out. */
static const int speed_arr[16] = {B115200, B38400, B19200, B9600, B4800, B2400, B1200, B300,
                                  B115200, B38400, B19200, B9600, B4800, B2400, B1200, B300};
static const int name_arr[16] = {115200, 38400, 19200, 9600, 4800, 2400, 1200, 300,
                                 115200, 38400, 19200, 9600, 4800, 2400, 1200, 300};

int OpenDev(const char *Dev)
{
    int fd = open(Dev, O_RDWR | O_NONBLOCK);
    if (fd == -1) {
        perror("Can't Open Serial Port");
        return -1;
    }
    return fd;
}

void set_speed(int fd, int speed)
{
    struct termios Opt;
    /* On a descriptor that is no terminal the read fails and the record
     * stays blank; applying it then fails too, and says so. */
    memset(&Opt, 0, sizeof Opt);
    tcgetattr(fd, &Opt);
    for (size_t i = 0; i < sizeof speed_arr / sizeof speed_arr[0]; i++) {
        if (speed == name_arr[i]) {
            tcflush(fd, TCIOFLUSH);
            cfsetispeed(&Opt, (speed_t)speed_arr[i]);
            cfsetospeed(&Opt, (speed_t)speed_arr[i]);
            if (tcsetattr(fd, TCSANOW, &Opt) != 0)
                perror("tcsetattr fd1");
            return;
        }
        tcflush(fd, TCIOFLUSH);
    }
}

int set_Parity(int fd, int databits, int stopbits, int parity)
{
    struct termios options;
    if (tcgetattr(fd, &options) != 0) {
        perror("SetupSerial 1");
        return 0;
    }

    options.c_cflag &= ~(tcflag_t)CSIZE;
    switch (databits) {
    case 7:
        options.c_cflag |= CS7;
        break;
    case 8:
        options.c_cflag |= CS8;
        break;
    default:
        fprintf(stderr, "Unsupported data size\n");
        return 0;
    }

    switch (parity) {
    case 'n':
    case 'N':
        options.c_cflag &= ~(tcflag_t)PARENB;
        options.c_iflag &= ~(tcflag_t)INPCK;
        break;
    case 'o':
    case 'O':
        options.c_cflag |= (PARODD | PARENB);
        options.c_iflag |= INPCK;
        break;
    case 'e':
    case 'E':
        options.c_cflag |= PARENB;
        options.c_cflag &= ~(tcflag_t)PARODD;
        options.c_iflag |= INPCK;
        break;
    case 's':
    case 'S':
        /* Space parity: no parity bit; the stop bits below decide CSTOPB. */
        options.c_cflag &= ~(tcflag_t)PARENB;
        options.c_cflag &= ~(tcflag_t)CSTOPB;
        break;
    default:
        fprintf(stderr, "Unsupported parity\n");
        return 0;
    }

    switch (stopbits) {
    case 1:
        options.c_cflag &= ~(tcflag_t)CSTOPB;
        break;
    case 2:
        options.c_cflag |= CSTOPB;
        break;
    default:
        fprintf(stderr, "Unsupported stop bits\n");
        return 0;
    }

    if (parity != 'n' && parity != 'N')
        options.c_iflag |= INPCK;

    /* The host never sends the modem's bytes back: a modem echoes commands
     * by default, and with the line's echo on the two would echo each
     * other's bytes for ever. */
    options.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);

    options.c_cc[VTIME] = 150; /* 15 seconds */
    options.c_cc[VMIN] = 0;

    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &options) != 0) {
        perror("SetupSerial 3");
        return 0;
    }
    return 1;
}
