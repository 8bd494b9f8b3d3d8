/*
 * What melvoctl's commands share, so that each command, in its own file,
 * behaves as the others:
 *
 * - results go to melvoctl_out, the standard output melvoctl was started
 *   with; standard output itself leads to standard error, where the
 *   library's own lines ("ERROR: ...", "INFO: ...") belong, and --quiet keeps
 *   only the library's ERROR and WARNING lines there;
 * - a usage error prints one line "melvoctl: ..." that names what is wrong
 *   and the offending text, then "Try 'melvoctl --help'.", and exits 2
 *   (melvoctl_usage_error); a failure exits 1; success 0;
 * - numbers are decimal, or hexadecimal after 0x; a leading zero is decimal
 *   (melvoctl_parse_number);
 * - a command that needs the board parses all its arguments first, then
 *   calls melvoctl_open, which starts the built-in virtual board when
 *   neither --usb nor --spi was given, and ends with melvoctl_close.
 *
 * A command is hooked into main() by one dispatch line:
 *     if (cmd == "NAME") return melvoctl_NAME(link, argc - i, argv + i);
 * where argv[0] is the command word.
 */
#ifndef MELVOCTL_H
#define MELVOCTL_H

#include <cstdio>

constexpr int MELVOCTL_EXIT_FAILURE = 1;
constexpr int MELVOCTL_EXIT_USAGE = 2;

/* Where results go. */
extern FILE *melvoctl_out;

/* Prints the usage error and the hint on stderr; returns MELVOCTL_EXIT_USAGE. */
int melvoctl_usage_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Reads text as a number from 0 to max; false if it is not one. */
bool melvoctl_parse_number(const char *text, unsigned long max, unsigned long *out);

/* The link that --usb or --spi chose; path null: none given. */
struct melvoctl_link {
    int com_type;
    const char *path;
};

/* Opens the concentrator link (on the built-in board if no path was given):
 * 0, or -1 after the library's lines and one line of melvoctl's own. */
int melvoctl_open(melvoctl_link &link);
/* Closes the link: returns status, or MELVOCTL_EXIT_FAILURE if the close failed. */
int melvoctl_close(int status);

/* True under `melvo-sim run`: its board answers every declared node (the
 * MCU's tty, the spidev nodes, the I2C bus), so a command starts none. */
bool melvoctl_under_run();

#endif /* MELVOCTL_H */
