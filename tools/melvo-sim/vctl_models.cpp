/*
 * The knobs of melvo-sim ctl that act on the chip models plugged into the
 * board: the register radios, the command radio, the kesto and the I2C bus.
 */
#include "vctl.h"
#include "vctl_parts.h"
#include "vdrenn.h"
#include "vi2c.h"
#include "vkesto.h"
#include "volvex.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vctl_parts {


/* olvex-lock RADIO N|never: the PLL locks at attempt N (0: locked already). */
std::string olvex_lock_set(const words &a, bool apply)
{
    unsigned radio = 0;
    if (std::string e = radio_arg("olvex-lock", a[0], radio); !e.empty())
        return e;
    // -1 stands for never, in the stored state and in the call to the model alike. The word skips
    // the number reading and leaves it as it is; "olvex-lock 1 3" puts 3 at index 1.
    int attempts = -1;
    unsigned long n = 0;
    if (a[1] != "never") {
        if (!number(a[1], 0, 65535, n))
            return is_not("olvex-lock", a[1], "a number of attempts from 0 to 65535, or never");
        attempts = static_cast<int>(n);
    }
    // Every argument has been read by now, so a refused command changes nothing. A mere check ends
    // here without touching C(), and so needs no lock.
    if (apply) {
        C().olvex_lock[radio] = attempts;
        volvex_lock_after(radio, attempts);
    }
    return "";
}

std::string olvex_lock_clear(const words &a, bool apply)
{
    unsigned radio = 0;
    if (std::string e = radio_arg("olvex-lock", a[0], radio); !e.empty())
        return e;
    if (apply) {
        // 1 is the value control starts with for each radio, so clear and a fresh control agree.
        C().olvex_lock[radio] = 1;
        volvex_lock_after(radio, 1);
    }
    return "";
}

void olvex_lock_show(std::vector<std::string> &out)
{
    // A negative count is shown by the same word that set takes for it, so a shown line can be
    // given back to set.
    for (unsigned r = 0; r < VOLVEX_RADIOS; r++)
        out.push_back("olvex-lock " + std::to_string(r) + " " +
                      (C().olvex_lock[r] < 0 ? std::string("never") : std::to_string(C().olvex_lock[r])));
}

/* olvex-stuck RADIO ADDR: a register that takes writes and drops them. */
std::string olvex_stuck_change(const words &a, bool apply, bool stuck)
{
    unsigned radio = 0;
    uint8_t address = 0;
    if (std::string e = radio_arg("olvex-stuck", a[0], radio); !e.empty())
        return e;
    if (std::string e = olvex_address_arg("olvex-stuck", a[1], address); !e.empty())
        return e;
    // The model and the set of addresses change together, because show lists the set and does not
    // ask the model. Repeating a set or clearing an address that was not stuck leaves the set as
    // it was.
    if (apply) {
        volvex_register_stuck(radio, address, stuck ? 1 : 0);
        if (stuck)
            C().olvex_stuck[radio].insert(address);
        else
            C().olvex_stuck[radio].erase(address);
    }
    return "";
}

std::string olvex_stuck_set(const words &a, bool apply)
{
    return olvex_stuck_change(a, apply, true);
}

std::string olvex_stuck_clear(const words &a, bool apply)
{
    return olvex_stuck_change(a, apply, false);
}

void olvex_stuck_show(std::vector<std::string> &out)
{
    // One flag spans all the radios: "none" appears only when no radio has a stuck register, not
    // once for each radio.
    bool any = false;
    for (unsigned r = 0; r < VOLVEX_RADIOS; r++)
        for (uint8_t address : C().olvex_stuck[r]) {
            out.push_back("olvex-stuck " + std::to_string(r) + " " + hex2(address));
            any = true;
        }
    if (!any)
        out.push_back("olvex-stuck none");
}

/* olvex-reg RADIO ADDR VALUE: a register of a register radio. */
std::string olvex_reg_set(const words &a, bool apply)
{
    unsigned radio = 0;
    uint8_t address = 0, value = 0;
    if (std::string e = radio_arg("olvex-reg", a[0], radio); !e.empty())
        return e;
    if (std::string e = olvex_address_arg("olvex-reg", a[1], address); !e.empty())
        return e;
    if (std::string e = byte_arg("olvex-reg", a[2], value); !e.empty())
        return e;
    // Only the address is remembered, not the value. It marks the register as one that show has to
    // list.
    if (apply) {
        volvex_reg_set(radio, address, value);
        C().olvex_regs[radio].insert(address);
    }
    return "";
}

std::string olvex_reg_clear(const words &a, bool apply)
{
    unsigned radio = 0;
    uint8_t address = 0;
    if (std::string e = radio_arg("olvex-reg", a[0], radio); !e.empty())
        return e;
    if (std::string e = olvex_address_arg("olvex-reg", a[1], address); !e.empty())
        return e;
    if (apply) {
        // Clear writes 0, not a value remembered from before the set, and the register leaves the
        // list of show.
        volvex_reg_set(radio, address, 0);
        C().olvex_regs[radio].erase(address);
    }
    return "";
}

void olvex_reg_show(std::vector<std::string> &out)
{
    bool any = false;
    for (unsigned r = 0; r < VOLVEX_RADIOS; r++)
        for (uint8_t address : C().olvex_regs[r]) {
            // The value is read from the model at this moment, so the line gives what the register
            // holds now, which need not be what set wrote.
            out.push_back("olvex-reg " + std::to_string(r) + " " + hex2(address) + " " +
                          hex2(volvex_reg_get(r, address)));
            any = true;
        }
    if (!any)
        out.push_back("olvex-reg none");
}

// Without apply the answer is "" whatever the board is, so a well-formed line passes the check and
// may still be refused when run. This also keeps a check from reading C() without the lock.
std::string need_drenn(bool apply)
{
    return apply && C().board.drenn_mux == 0 ? "this board has no drenn (start it with --drenn MUX)" : "";
}

/* drenn-answer HEX: the bytes the drenn clocks back on every frame. */
std::string drenn_answer_set(const words &a, bool apply)
{
    const std::string &t = a[0];
    std::vector<uint8_t> bytes;
    // The length is counted in digits, two to a byte. Testing the digits first matters because
    // strtoul alone would accept a sign or a blank and stop quietly at a bad letter. An empty
    // answer is refused, since an empty vector means off.
    if (t.empty() || t.size() % 2 != 0 || t.size() > 2 * VDRENN_FRAME_MAX ||
        t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return is_not("drenn-answer", t, "1 to 512 bytes in hexadecimal, two digits each");
    // Each pair becomes one byte, in the order written: "A50F" gives 0xA5, then 0x0F.
    for (size_t i = 0; i < t.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(strtoul(t.substr(i, 2).c_str(), nullptr, 16)));
    // The text is judged before the board, so a malformed answer is reported as such even where
    // there is no drenn.
    if (std::string e = need_drenn(apply); !e.empty())
        return e;
    if (apply) {
        C().drenn_answer = bytes;
        vdrenn_set_answer(bytes.data(), bytes.size());
    }
    return "";
}

std::string drenn_answer_clear(const words &, bool apply)
{
    if (std::string e = need_drenn(apply); !e.empty())
        return e;
    if (apply) {
        // The empty vector is what show reads as off; the model is given a null pointer with
        // length 0 to match.
        C().drenn_answer.clear();
        vdrenn_set_answer(nullptr, 0);
    }
    return "";
}

void drenn_answer_show(std::vector<std::string> &out)
{
    std::string line = "drenn-answer ";
    if (C().board.drenn_mux == 0)
        line += "absent";
    else if (C().drenn_answer.empty())
        line += "off";
    // The bytes come out as unbroken pairs of digits, the form that set reads. With no answer
    // stored the loop adds nothing after "absent" or "off".
    for (uint8_t b : C().drenn_answer) {
        char h[4];
        snprintf(h, sizeof h, "%02X", b);
        line += h;
    }
    out.push_back(line);
}

/* drenn-status S: every frame answered with SPI status S (0: OK). */
std::string drenn_status_set(const words &a, bool apply)
{
    unsigned long s = 0;
    if (!number(a[0], 0, 0xFF, s))
        return is_not("drenn-status", a[0], "an SPI status from 0 to 0xFF");
    if (std::string e = need_drenn(apply); !e.empty())
        return e;
    if (apply) {
        C().drenn_status = static_cast<unsigned>(s);
        // The second argument is -1 for a status that is to last and 0 for none. Setting status 0
        // therefore makes the same call as clear and leaves the same state.
        vdrenn_fail(static_cast<uint8_t>(s), s == 0 ? 0 : -1);
    }
    return "";
}

std::string drenn_status_clear(const words &, bool apply)
{
    if (std::string e = need_drenn(apply); !e.empty())
        return e;
    if (apply) {
        C().drenn_status = 0;
        vdrenn_fail(0, 0);
    }
    return "";
}

void drenn_status_show(std::vector<std::string> &out)
{
    out.push_back(C().board.drenn_mux == 0 ? "drenn-status absent"
                                           : "drenn-status " + std::to_string(C().drenn_status));
}

std::string kesto_calibration_error_set(const words &, bool apply)
{
    if (apply) {
        // The flag is kept beside the model's own setting because show reports from C() alone;
        // change both or they drift apart.
        C().kesto_calibration_error = true;
        vkesto_set_calibration_error(1);
    }
    return "";
}

std::string kesto_calibration_error_clear(const words &, bool apply)
{
    if (apply) {
        C().kesto_calibration_error = false;
        vkesto_set_calibration_error(0);
    }
    return "";
}

void kesto_calibration_error_show(std::vector<std::string> &out)
{
    out.push_back(std::string("kesto-calibration-error ") + (C().kesto_calibration_error ? "on" : "off"));
}

/* kesto-noise CENTRE SPREAD: the level a scan's counts gather around. */
std::string kesto_noise_set(const words &a, bool apply)
{
    double centre = 0, spread = 0;
    // A centre of 0 is a valid level, which is why off is stored as a negative centre. The spread
    // has a floor of 0.5, so a set cannot give a zero width.
    if (!decimal(a[0], 0.0, 32.0, centre))
        return is_not("kesto-noise", a[0], "a centre level from 0 to 32");
    if (!decimal(a[1], 0.5, 16.0, spread))
        return is_not("kesto-noise", a[1], "a spread from 0.5 to 16 levels");
    if (apply) {
        C().noise_centre = centre;
        C().noise_spread = spread;
        vkesto_set_scan_noise(centre, spread);
    }
    return "";
}

std::string kesto_noise_clear(const words &, bool apply)
{
    if (apply) {
        // Only the centre is put back: the old spread stays stored, but show does not look at it
        // while the centre is negative.
        C().noise_centre = -1.0;
        vkesto_set_scan_noise(-1.0, 0.0);
    }
    return "";
}

void kesto_noise_show(std::vector<std::string> &out)
{
    // The shown levels are rounded to two decimals while the model got the full value: a centre of
    // 3.456 reads 3.46.
    out.push_back(C().noise_centre < 0.0 ? std::string("kesto-noise off")
                                         : "kesto-noise " + fixed2(C().noise_centre) + " " +
                                               fixed2(C().noise_spread));
}

/* kesto-fail: every transfer to the kesto fails, on both of its roads. */
std::string kesto_fail_set(const words &, bool apply)
{
    if (apply) {
        C().kesto_fail = true;
        // The -1 keeps the failure on until clear passes 0 in its place.
        vkesto_fail(0, -1);
    }
    return "";
}

std::string kesto_fail_clear(const words &, bool apply)
{
    if (apply) {
        C().kesto_fail = false;
        vkesto_fail(0, 0);
    }
    return "";
}

void kesto_fail_show(std::vector<std::string> &out)
{
    out.push_back(std::string("kesto-fail ") + (C().kesto_fail ? "on" : "off"));
}

/* i2c-nak ADDR: the device at ADDR on the board's I2C bus acknowledges nothing. */
std::string i2c_nak_change(const words &a, bool apply, bool refuse)
{
    unsigned long address = 0;
    if (!number(a[0], 0, 0x7F, address))
        return is_not("i2c-nak", a[0], "a 7-bit I2C address from 0 to 0x7F");
    // Clear comes through here too, so on a board without a bus both are refused when run, though
    // both pass a check. The address is judged first.
    if (apply && C().board.i2c_path.empty())
        return "this board has no I2C bus (melvo-sim run has one)";
    if (apply) {
        // The model finds the bus by its path. A last argument of -1 refuses until further notice
        // and 0 lifts it; the set then records the same change for show.
        vi2c_refuse(C().board.i2c_path.c_str(), static_cast<uint8_t>(address), 0, refuse ? -1 : 0);
        if (refuse)
            C().i2c_nak.insert(static_cast<uint8_t>(address));
        else
            C().i2c_nak.erase(static_cast<uint8_t>(address));
    }
    return "";
}

std::string i2c_nak_set(const words &a, bool apply)
{
    return i2c_nak_change(a, apply, true);
}

std::string i2c_nak_clear(const words &a, bool apply)
{
    return i2c_nak_change(a, apply, false);
}

void i2c_nak_show(std::vector<std::string> &out)
{
    // With the set empty the loop below adds nothing, so "none" stands alone; otherwise there is
    // one line per address, in ascending order.
    if (C().i2c_nak.empty())
        out.push_back("i2c-nak none");
    for (uint8_t address : C().i2c_nak)
        out.push_back("i2c-nak " + hex2(address));
}

} // namespace vctl_parts
