/*
 * What melvoctl's commands share and that needs no board: where results go,
 * the usage-error lines, and how numbers are read (see melvoctl.h). Kept
 * apart so that a command's code can be built on its own, as the trace
 * reader's fuzz target does.
 */
#include "melvoctl.h"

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
    if (text == nullptr || out == nullptr)
        return false;
    unsigned long base = 10;
    const char *p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (*p == '\0')
        return false;
    unsigned long v = 0;
    for (; *p != '\0'; p++) {
        int d = (*p >= '0' && *p <= '9')                 ? *p - '0'
                : (base == 16 && *p >= 'a' && *p <= 'f') ? *p - 'a' + 10
                : (base == 16 && *p >= 'A' && *p <= 'F') ? *p - 'A' + 10
                                                         : -1;
        /* v * base + d <= max, without wrapping: a digit above max fails
         * alone (a single "2" where at most 1 is allowed). */
        if (d < 0 || static_cast<unsigned long>(d) > max || v > (max - static_cast<unsigned long>(d)) / base)
            return false;
        v = v * base + static_cast<unsigned long>(d);
    }
    *out = v;
    return true;
}
