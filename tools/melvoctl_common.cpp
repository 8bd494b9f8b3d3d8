/*
 * What melvoctl's commands share and that needs no board: where results go,
 * the usage-error lines, and how numbers are read (see melvoctl.h). Kept
 * apart so that a command's code can be built on its own, as the trace
 * reader's fuzz target does.
 */
#include "melvoctl.h"
#include "number_text.h"

#include <cstdarg>
#include <cstdio>

FILE *melvoctl_out = nullptr;

int melvoctl_usage_error(const char *format, ...)
{
    fflush(stdout);
    va_list ap;
    va_start(ap, format);
    fputs("melvoctl: ", stderr);
    vfprintf(stderr, format, ap);
    fputs("\nTry 'melvoctl --help'.\n", stderr);
    va_end(ap);
    return MELVOCTL_EXIT_USAGE;
}

bool melvoctl_parse_number(const char *text, unsigned long max, unsigned long *out)
{
    return number_text_read(text, max, out);
}
