/* melvoctl kesto: brings up the auxiliary radio, runs listen-before-talk and
 * spectral scans. */
#ifndef MELVOCTL_KESTO_H
#define MELVOCTL_KESTO_H
/* argv[0] is "kesto". com_type and path are what melvoctl's own --usb or
 * --spi gave (path null: neither). Returns the exit status: 0, 1 on a
 * failure, 2 on a usage error. */
int melvoctl_kesto(int argc, char **argv, int com_type, const char *path);
#endif
