/*
 * How the command-line programs (melvoctl, melvo-sim) read a number: decimal,
 * or hexadecimal after 0x; a leading zero is still decimal (010 is ten).
 */
#ifndef MELVO_NUMBER_TEXT_H
#define MELVO_NUMBER_TEXT_H

/* Reads text as a whole number from 0 to max into *out; false if it is not
 * one (empty, a stray character, or above max). */
inline bool number_text_read(const char *text, unsigned long max, unsigned long *out)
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

#endif /* MELVO_NUMBER_TEXT_H */
