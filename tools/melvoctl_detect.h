/* melvoctl detect: lists the boards' serial ports, spidev nodes and I2C
 * buses it can see, and what it tried on each. */
#ifndef MELVOCTL_DETECT_H
#define MELVOCTL_DETECT_H
/* argv[0] is "detect"; link_path is what --usb or --spi gave (null: none),
 * which detect refuses. Returns the exit status: 0 when something of a
 * board was found, 1 when nothing was, 2 on a usage error. */
int melvoctl_detect(int argc, char **argv, const char *link_path);
#endif
