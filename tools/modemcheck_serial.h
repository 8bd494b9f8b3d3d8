/*
 * The serial-line helpers of modemcheck: open the modem's UART, set its
 * speed, set its character format.
 */
#ifndef MODEMCHECK_SERIAL_H
#define MODEMCHECK_SERIAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the device read-write and non-blocking; -1 after a perror line. */
int OpenDev(const char *Dev);

/* Sets the input and output speed when `speed` (in baud) is one the program
 * knows; any other speed leaves the line as it was. Both queues are
 * discarded on the way, once for every entry tried. */
void set_speed(int fd, int speed);

/* Character format: 7 or 8 data bits, parity 'n', 'o', 'e' or 's' (either
 * case), 1 or 2 stop bits. Reads time out after 15 s (VTIME), with no minimum
 * count. Echo is turned off (ECHO and ECHONL); canonical input, the other
 * echo flags and output processing are left as they are.
 * 1 on success; 0 after a line on standard error, with the line unchanged. */
int set_Parity(int fd, int databits, int stopbits, int parity);

#ifdef __cplusplus
}
#endif

#endif /* MODEMCHECK_SERIAL_H */
