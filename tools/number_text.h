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

/* Reads text as a whole number from min to max into *out, a leading '-'
 * making it negative ("-0x10" is -16); false if it is not one. */
inline bool number_text_read_signed(const char *text, long min, long max, long *out)
{
    if (text == nullptr || out == nullptr)
        return false;
    bool negative = text[0] == '-';
    unsigned long bound = negative ? (min < 0 ? 0UL - static_cast<unsigned long>(min) : 0)
                                   : (max < 0 ? 0 : static_cast<unsigned long>(max));
    unsigned long magnitude = 0;
    if ((negative && min >= 0) || (!negative && max < 0) ||
        !number_text_read(negative ? text + 1 : text, bound, &magnitude))
        return false;
    long v = negative ? static_cast<long>(0UL - magnitude) : static_cast<long>(magnitude);
    if (v < min || v > max)
        return false;
    *out = v;
    return true;
}

#endif /* MELVO_NUMBER_TEXT_H */
