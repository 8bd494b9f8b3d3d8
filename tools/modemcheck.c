/*
 * modemcheck: asks the modem on the host's UART who it is. Sends "ATI\r" on
 * /dev/ttyAMA0 at 115200 baud, 8N1, waits 200 ms and copies what the modem
 * answered to standard output.
 *
 * Exit status 1 when the UART cannot be opened or set up, else 0: a modem
 * that does not answer is no failure of the program (it prints nothing).
 *
 * The read ends when nothing more is waiting or after MODEM_READ_LIMIT bytes,
 * whichever comes first: a modem that never stops talking (a stream of
 * unsolicited reports, a line echoed back and forth) cannot keep the program
 * running. What was read up to then is printed.
 *
 * --help and --version are answered before anything else, without opening
 * the UART: a modem is not sent "ATI" by someone asking what the program
 * does. Any other argument is refused the same way, with exit status 2.
 */
#define _DEFAULT_SOURCE /* usleep */

#include "modemcheck_serial.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* 32 KiB: some hundred times a modem's identification, and under three
 * seconds of a line that is never quiet at 115200 baud. */
#define MODEM_READ_LIMIT 32768

/* A service manager may start us with standard input, output or error
 * closed; the UART would then be opened as one of them, and the answer
 * printed to "standard output" would go back into the modem. Each closed one
 * is opened on /dev/null first. 0 on success. */
static int keep_standard_descriptors_open(void)
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        int null = open("/dev/null", O_RDWR);
        if (null != fd) {
            /* Lower descriptors are open, so open took this one; anything
             * else is a failure. */
            if (null >= 0)
                close(null);
            return -1;
        }
    }
    return 0;
}

#ifndef MODEMCHECK_VERSION
#define MODEMCHECK_VERSION "unknown"
#endif

static int known_option(const char *arg)
{
    return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0 || strcmp(arg, "--version") == 0;
}

/* What the one argument asks for, answered here; returns the exit status.
 * The UART is not touched. */
static int answer_arguments(int argc, char **argv)
{
    const char *arg = argv[1];
    if (argc > 2 || !known_option(arg)) {
        fprintf(stderr, "modemcheck: unexpected argument '%s'\nTry 'modemcheck --help'.\n",
                known_option(arg) ? argv[2] : arg);
        return 2;
    }
    if (strcmp(arg, "--version") == 0) {
        printf("modemcheck %s\n", MODEMCHECK_VERSION);
        return EXIT_SUCCESS;
    }
    printf("usage: modemcheck [--help | --version]\n"
           "\n"
           "Asks the modem on /dev/ttyAMA0 who it is: sends \"ATI\" and a carriage return\n"
           "at 115200 baud, 8N1, waits 200 ms and copies the answer to standard output.\n"
           "  --help      print this text; the UART is not opened\n"
           "  --version   print modemcheck's version; the UART is not opened\n"
           "exit status: 0 the command was sent (an empty output: no modem answered),\n"
           "1 the UART could not be opened or set up, 2 usage error\n");
    return EXIT_SUCCESS;
}

int main(int argc, char **argv)
{
    char buff[512];
    const char *dev = "/dev/ttyAMA0";

    if (argc > 1)
        return answer_arguments(argc, argv);
    if (keep_standard_descriptors_open() != 0)
        return 1;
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
     * the first moment nothing more is waiting, or at the limit. */
    memset(buff, 0, sizeof buff);
    for (size_t total = 0; total < MODEM_READ_LIMIT;) {
        ssize_t nread = read(fd, buff, MODEM_READ_LIMIT - total < 2 ? 1 : 2);
        if (nread <= 0)
            break;
        total += (size_t)nread;
        printf("%s", buff);
        memset(buff, 0, sizeof buff);
    }

    close(fd);
    return 0;
}
