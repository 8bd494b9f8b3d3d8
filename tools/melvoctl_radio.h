/* melvoctl radio and melvoctl drenn: the front-end radios from the command line. */
#ifndef MELVOCTL_RADIO_H
#define MELVOCTL_RADIO_H

/* argv[0] is "radio" or "drenn". com_type and path are the link given before
 * the command (path null: none, the built-in virtual board is used unless the
 * command's own --spi/--usb names one). Returns the exit status: 0, 1 on a
 * failure, 2 on a usage error. */
int melvoctl_radio(int argc, char **argv, int com_type, const char *path);
int melvoctl_drenn(int argc, char **argv, int com_type, const char *path);

#endif
