/*
 * Reading a knob's arguments and showing its values, for the knobs of
 * melvo-sim ctl (vctl_parts.h).
 */
#include "vctl_parts.h"
#include "number_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace vctl_parts {

/* ---------------------------------------------------------------- reading arguments */

std::string hex2(unsigned v)
{
    // The width is a minimum: 5 gives 0x05, and 0x123 would keep its three digits.
    char b[8];
    snprintf(b, sizeof b, "0x%02X", v);
    return b;
}

std::string hex4(unsigned v)
{
    char b[8];
    snprintf(b, sizeof b, "0x%04X", v);
    return b;
}

std::string fixed2(double v)
{
    char b[32];
    snprintf(b, sizeof b, "%.2f", v);
    return b;
}

// The upper bound goes to number_text_read and the lower one is tested after it, so out can
// already be overwritten when false comes back; use it only after true.
bool number(const std::string &text, unsigned long min, unsigned long max, unsigned long &out)
{
    return number_text_read(text.c_str(), max, &out) && out >= min;
}

bool decimal(const std::string &text, double min, double max, double &out)
{
    char *end = nullptr;
    // strtod stops at the first character it cannot use, so end must have moved and reached the
    // terminator: "3.5" passes, "3.5x" and "" do not. The finite test refuses "inf" and "nan",
    // which strtod reads.
    out = strtod(text.c_str(), &end);
    return !text.empty() && end != text.c_str() && *end == '\0' && std::isfinite(out) && out >= min && out <= max;
}

/* "'TEXT' is not WHAT" */
std::string is_not(const std::string &knob, const std::string &text, const std::string &what)
{
    return knob + ": '" + text + "' is not " + what;
}
// Only spaces part words, and runs of them count once: "RADIO ADDR" gives 2, an empty text 0.
size_t count_words(const char *text)
{
    size_t n = 0;
    for (const char *p = text; *p != '\0';) {
        while (*p == ' ')
            p++;
        if (*p == '\0')
            break;
        n++;
        while (*p != '\0' && *p != ' ')
            p++;
    }
    return n;
}

std::string radio_arg(const std::string &knob_name, const std::string &text, unsigned &radio)
{
    unsigned long r = 0;
    // On a refusal radio keeps the caller's value. The wording names 0 and 1 itself, so it has to
    // follow VOLVEX_RADIOS.
    if (!number(text, 0, VOLVEX_RADIOS - 1, r))
        return is_not(knob_name, text, "a radio (0 or 1)");
    radio = static_cast<unsigned>(r);
    return "";
}

std::string olvex_address_arg(const std::string &knob_name, const std::string &text, uint8_t &address)
{
    unsigned long v = 0;
    if (!number(text, 0, VOLVEX_REGISTERS - 1, v))
        return is_not(knob_name, text, "an olvex register from 0 to 0x7F");
    address = static_cast<uint8_t>(v);
    return "";
}

std::string byte_arg(const std::string &knob_name, const std::string &text, uint8_t &value)
{
    unsigned long v = 0;
    if (!number(text, 0, 0xFF, v))
        return is_not(knob_name, text, "a byte from 0 to 0xFF");
    value = static_cast<uint8_t>(v);
    return "";
}

} // namespace vctl_parts
