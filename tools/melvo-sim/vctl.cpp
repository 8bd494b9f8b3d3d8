/*
 * Control of a running board from outside: the table of knobs and the
 * control socket's server (vctl.h).
 */
#include "vctl.h"
#include "number_text.h"
#include "vboard.h"
#include "vdrenn.h"
#include "vi2c.h"
#include "vkesto.h"
#include "volvex.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

using words = std::vector<std::string>;

/* ---------------------------------------------------------------- MCU faults */

/* The MCU's faults, each applied to every request it fits until cleared.
 * When several are set, a request meets the first of them in this order
 * that fits it. A new fault of the board is one more row. */
struct mcu_fault {
    const char *name;
    vboard_fault_kind kind;
    int req_type;           /* -1: every request */
    int times;              /* -1: until cleared */
    const char *arg;        /* name of its one argument, or null */
    unsigned long min, max; /* the argument's range */
};

const mcu_fault mcu_faults[] = {
    {"mcu-silent", VBOARD_FAULT_SILENT, -1, -1, nullptr, 0, 0},
    {"mcu-late", VBOARD_FAULT_DELAY, -1, -1, "MS", 1, 60000},
    {"mcu-cut", VBOARD_FAULT_TRUNCATE, -1, -1, "N", 0, 4204},
    {"mcu-fewer", VBOARD_FAULT_FEWER_RECORDS, 0x06, -1, "N", 1, 255},
    {"mcu-deaf", VBOARD_FAULT_DEAF, -1, -1, "MS", 1, 60000},
    {"mcu-hangup", VBOARD_FAULT_HANGUP, -1, 1, "N", 0, 4204},
};
constexpr size_t kMcuFaults = sizeof mcu_faults / sizeof mcu_faults[0];
constexpr size_t kBoardFaultSlots = 4; /* faults the board holds at once */

/* ---------------------------------------------------------------- what was set */

struct control {
    std::mutex mx;
    vctl_board board;
    bool mcu_on[kMcuFaults] = {};
    uint32_t mcu_param[kMcuFaults] = {};
    bool spidev_fail = false;
    std::set<uint16_t> regs;
    int16_t temperature_centi = 2500;
    std::string version;
    int olvex_lock[VOLVEX_RADIOS] = {1, 1};
    std::set<uint8_t> olvex_stuck[VOLVEX_RADIOS];
    std::set<uint8_t> olvex_regs[VOLVEX_RADIOS];
    std::vector<uint8_t> drenn_answer;
    unsigned drenn_status = 0;
    bool kesto_calibration_error = false;
    bool kesto_fail = false;
    double noise_centre = -1.0, noise_spread = 0.0;
    std::set<uint8_t> i2c_nak;
};

/* Never destroyed: the server's thread may still answer while statics go. */
control &C()
{
    static control *c = new control;
    return *c;
}

/* Gives the board every MCU and spidev fault that is set, in table order.
 * Called with C().mx held. */
void push_faults()
{
    vboard_fault_clear();
    for (size_t i = 0; i < kMcuFaults; i++)
        if (C().mcu_on[i])
            vboard_fault(mcu_faults[i].kind, mcu_faults[i].req_type, 0, mcu_faults[i].times, C().mcu_param[i]);
    if (C().spidev_fail)
        vboard_spidev_fault(VBOARD_SPIDEV_EIO, -1);
}

/* ---------------------------------------------------------------- reading arguments */

std::string hex2(unsigned v)
{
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

bool number(const std::string &text, unsigned long min, unsigned long max, unsigned long &out)
{
    return number_text_read(text.c_str(), max, &out) && out >= min;
}

bool decimal(const std::string &text, double min, double max, double &out)
{
    char *end = nullptr;
    out = strtod(text.c_str(), &end);
    return !text.empty() && end != text.c_str() && *end == '\0' && std::isfinite(out) && out >= min && out <= max;
}

/* "'TEXT' is not WHAT" */
std::string is_not(const std::string &knob, const std::string &text, const std::string &what)
{
    return knob + ": '" + text + "' is not " + what;
}

/* ---------------------------------------------------------------- the knobs */

/* A knob's set and clear read their ARGs, and change the board only when
 * `apply` (else they only check). Each returns "" or why not. Called with
 * C().mx held when applying. */
struct knob {
    const char *name;
    const char *set_args;   /* the ARGs of set, as the help names them */
    const char *clear_args; /* the ARGs of clear */
    std::string (*set)(const words &a, bool apply);
    std::string (*clear)(const words &a, bool apply);
    void (*show)(std::vector<std::string> &out);
};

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

/* reg ADDR VALUE: a register of the concentrator; cleared to 0, its value at power-on. */
std::string reg_set(const words &a, bool apply)
{
    unsigned long address = 0;
    uint8_t value = 0;
    if (!number(a[0], 0, 0xFFFF, address))
        return is_not("reg", a[0], "a register address from 0 to 0xFFFF");
    if (std::string e = byte_arg("reg", a[1], value); !e.empty())
        return e;
    if (apply) {
        vboard_reg_set(static_cast<uint16_t>(address), value);
        C().regs.insert(static_cast<uint16_t>(address));
    }
    return "";
}

std::string reg_clear(const words &a, bool apply)
{
    unsigned long address = 0;
    if (!number(a[0], 0, 0xFFFF, address))
        return is_not("reg", a[0], "a register address from 0 to 0xFFFF");
    if (apply) {
        vboard_reg_set(static_cast<uint16_t>(address), 0);
        C().regs.erase(static_cast<uint16_t>(address));
    }
    return "";
}

void reg_show(std::vector<std::string> &out)
{
    if (C().regs.empty())
        out.push_back("reg none");
    for (uint16_t r : C().regs)
        out.push_back("reg " + hex4(r) + " " + hex2(vboard_reg_get(r)));
}

std::string temperature_set(const words &a, bool apply)
{
    double t = 0;
    if (!decimal(a[0], -327.0, 327.0, t))
        return is_not("temperature", a[0], "a temperature from -327 to 327");
    if (apply) {
        C().temperature_centi = static_cast<int16_t>(std::lround(t * 100.0));
        vboard_set_temperature(C().temperature_centi);
    }
    return "";
}

std::string temperature_clear(const words &, bool apply)
{
    if (apply) {
        C().temperature_centi = C().board.temperature_centi;
        vboard_set_temperature(C().temperature_centi);
    }
    return "";
}

void temperature_show(std::vector<std::string> &out)
{
    out.push_back("temperature " + fixed2(C().temperature_centi / 100.0));
}

std::string version_set(const words &a, bool apply)
{
    if (a[0].size() > 9)
        return "mcu-version: '" + a[0] + "' is longer than 9 characters";
    if (apply) {
        C().version = a[0];
        vboard_set_version(a[0].c_str());
    }
    return "";
}

std::string version_clear(const words &, bool apply)
{
    if (apply) {
        C().version = C().board.version;
        vboard_set_version(C().version.c_str());
    }
    return "";
}

void version_show(std::vector<std::string> &out)
{
    out.push_back("mcu-version " + C().version);
}

/* olvex-lock RADIO N|never: the PLL locks at attempt N (0: locked already). */
std::string olvex_lock_set(const words &a, bool apply)
{
    unsigned radio = 0;
    if (std::string e = radio_arg("olvex-lock", a[0], radio); !e.empty())
        return e;
    int attempts = -1;
    unsigned long n = 0;
    if (a[1] != "never") {
        if (!number(a[1], 0, 65535, n))
            return is_not("olvex-lock", a[1], "a number of attempts from 0 to 65535, or never");
        attempts = static_cast<int>(n);
    }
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
        C().olvex_lock[radio] = 1;
        volvex_lock_after(radio, 1);
    }
    return "";
}

void olvex_lock_show(std::vector<std::string> &out)
{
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
            out.push_back("olvex-reg " + std::to_string(r) + " " + hex2(address) + " " +
                          hex2(volvex_reg_get(r, address)));
            any = true;
        }
    if (!any)
        out.push_back("olvex-reg none");
}

std::string need_drenn(bool apply)
{
    return apply && C().board.drenn_mux == 0 ? "this board has no drenn (start it with --drenn MUX)" : "";
}

/* drenn-answer HEX: the bytes the drenn clocks back on every frame. */
std::string drenn_answer_set(const words &a, bool apply)
{
    const std::string &t = a[0];
    std::vector<uint8_t> bytes;
    if (t.empty() || t.size() % 2 != 0 || t.size() > 2 * VDRENN_FRAME_MAX ||
        t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return is_not("drenn-answer", t, "1 to 512 bytes in hexadecimal, two digits each");
    for (size_t i = 0; i < t.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(strtoul(t.substr(i, 2).c_str(), nullptr, 16)));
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
        C().noise_centre = -1.0;
        vkesto_set_scan_noise(-1.0, 0.0);
    }
    return "";
}

void kesto_noise_show(std::vector<std::string> &out)
{
    out.push_back(C().noise_centre < 0.0 ? std::string("kesto-noise off")
                                         : "kesto-noise " + fixed2(C().noise_centre) + " " +
                                               fixed2(C().noise_spread));
}

/* kesto-fail: every transfer to the kesto fails, on both of its roads. */
std::string kesto_fail_set(const words &, bool apply)
{
    if (apply) {
        C().kesto_fail = true;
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

/* spidev-fail: every SPI_IOC_MESSAGE on the board's spidev nodes fails with EIO. */
std::string spidev_fail_set(const words &, bool apply)
{
    if (apply) {
        C().spidev_fail = true;
        push_faults();
    }
    return "";
}

std::string spidev_fail_clear(const words &, bool apply)
{
    if (apply) {
        C().spidev_fail = false;
        push_faults();
    }
    return "";
}

void spidev_fail_show(std::vector<std::string> &out)
{
    out.push_back(std::string("spidev-fail ") + (C().spidev_fail ? "on" : "off"));
}

/* i2c-nak ADDR: the device at ADDR on the board's I2C bus acknowledges nothing. */
std::string i2c_nak_change(const words &a, bool apply, bool refuse)
{
    unsigned long address = 0;
    if (!number(a[0], 0, 0x7F, address))
        return is_not("i2c-nak", a[0], "a 7-bit I2C address from 0 to 0x7F");
    if (apply && C().board.i2c_path.empty())
        return "this board has no I2C bus (melvo-sim run has one)";
    if (apply) {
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
    if (C().i2c_nak.empty())
        out.push_back("i2c-nak none");
    for (uint8_t address : C().i2c_nak)
        out.push_back("i2c-nak " + hex2(address));
}

const knob knobs[] = {
    {"spidev-fail", "", "", spidev_fail_set, spidev_fail_clear, spidev_fail_show},
    {"reg", "ADDR VALUE", "ADDR", reg_set, reg_clear, reg_show},
    {"temperature", "C", "", temperature_set, temperature_clear, temperature_show},
    {"mcu-version", "TEXT", "", version_set, version_clear, version_show},
    {"olvex-lock", "RADIO N|never", "RADIO", olvex_lock_set, olvex_lock_clear, olvex_lock_show},
    {"olvex-stuck", "RADIO ADDR", "RADIO ADDR", olvex_stuck_set, olvex_stuck_clear, olvex_stuck_show},
    {"olvex-reg", "RADIO ADDR VALUE", "RADIO ADDR", olvex_reg_set, olvex_reg_clear, olvex_reg_show},
    {"drenn-answer", "HEX", "", drenn_answer_set, drenn_answer_clear, drenn_answer_show},
    {"drenn-status", "S", "", drenn_status_set, drenn_status_clear, drenn_status_show},
    {"kesto-calibration-error", "", "", kesto_calibration_error_set, kesto_calibration_error_clear,
     kesto_calibration_error_show},
    {"kesto-noise", "CENTRE SPREAD", "", kesto_noise_set, kesto_noise_clear, kesto_noise_show},
    {"kesto-fail", "", "", kesto_fail_set, kesto_fail_clear, kesto_fail_show},
    {"i2c-nak", "ADDR", "ADDR", i2c_nak_set, i2c_nak_clear, i2c_nak_show},
};

const mcu_fault *find_mcu_fault(const std::string &name)
{
    for (const mcu_fault &f : mcu_faults)
        if (name == f.name)
            return &f;
    return nullptr;
}

const knob *find_knob(const std::string &name)
{
    for (const knob &k : knobs)
        if (name == k.name)
            return &k;
    return nullptr;
}

/* set or clear of an MCU fault. Called with C().mx held when applying. */
std::string mcu_fault_change(const mcu_fault &f, const words &a, bool set, bool apply)
{
    const size_t i = static_cast<size_t>(&f - mcu_faults);
    unsigned long param = 0;
    if (set && f.arg != nullptr && !number(a[0], f.min, f.max, param))
        return is_not(f.name, a[0],
                      "a number from " + std::to_string(f.min) + " to " + std::to_string(f.max));
    if (!apply)
        return "";
    if (set && !C().mcu_on[i]) {
        size_t on = 0;
        for (bool b : C().mcu_on)
            on += b ? 1 : 0;
        if (on >= kBoardFaultSlots)
            return "the board holds " + std::to_string(kBoardFaultSlots) + " MCU faults at once; clear one first";
    }
    C().mcu_on[i] = set;
    C().mcu_param[i] = static_cast<uint32_t>(param);
    push_faults();
    if (!set && f.kind == VBOARD_FAULT_HANGUP) {
        const int replugged = vboard_replug();
        if (replugged < 0)
            return std::string("cannot plug the MCU in again: ") + strerror(errno);
        if (replugged > 0 && C().board.on_replug)
            C().board.on_replug(vboard_tty_path());
    }
    return "";
}

words split(const std::string &line)
{
    words w;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t start = line.find_first_not_of(" \t\r", pos);
        if (start == std::string::npos)
            break;
        size_t end = line.find_first_of(" \t\r", start);
        if (end == std::string::npos)
            end = line.size();
        w.push_back(line.substr(start, end - start));
        pos = end;
    }
    return w;
}

void show_all(std::vector<std::string> &out)
{
    for (size_t i = 0; i < kMcuFaults; i++)
        out.push_back(std::string(mcu_faults[i].name) + " " +
                      (!C().mcu_on[i] ? std::string("off")
                       : mcu_faults[i].arg == nullptr ? std::string("on")
                                                      : std::to_string(C().mcu_param[i])));
    for (const knob &k : knobs)
        k.show(out);
}

/* Reads and, when `apply`, runs one command; "" or why not. Called with C().mx held when applying. */
std::string command(const std::string &line, bool apply, std::vector<std::string> &out)
{
    words w = split(line);
    if (w.empty())
        return "no command given (set, clear or show)";
    const std::string &verb = w[0];
    if (verb == "show") {
        if (w.size() > 1)
            return "show: unexpected argument '" + w[1] + "'";
        if (apply)
            show_all(out);
        return "";
    }
    if (verb != "set" && verb != "clear")
        return "unknown command '" + verb + "' (set, clear or show)";
    const bool set = verb == "set";
    if (w.size() < 2)
        return verb + ": no KNOB given";
    const std::string &name = w[1];
    words a(w.begin() + 2, w.end());
    const mcu_fault *f = find_mcu_fault(name);
    const knob *k = f == nullptr ? find_knob(name) : nullptr;
    if (f == nullptr && k == nullptr)
        return verb + ": unknown knob '" + name + "'";
    const std::string wanted = f != nullptr ? (set && f->arg != nullptr ? f->arg : "")
                                            : (set ? k->set_args : k->clear_args);
    const size_t n = count_words(wanted.c_str());
    if (a.size() < n)
        return verb + " " + name + " needs " + wanted;
    if (a.size() > n)
        return verb + " " + name + ": unexpected argument '" + a[n] + "'";
    if (f != nullptr)
        return mcu_fault_change(*f, a, set, apply);
    return set ? k->set(a, apply) : k->clear(a, apply);
}

/* ---------------------------------------------------------------- the server */

struct server {
    std::mutex mx;
    int listen_fd = -1;
    int stop[2] = {-1, -1};
    std::string path;
    std::thread thread;
};

server &S()
{
    static server *s = new server;
    return *s;
}

bool write_text(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

/* A peer of another user is told so and hung up on: the board's faults are
 * its user's to set. */
bool peer_is_ours(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    if (cred.uid == geteuid())
        return true;
    write_text(fd, "error: refused: uid " + std::to_string(cred.uid) + " is not the board's user\n");
    return false;
}

constexpr size_t kLineMax = 4096;
constexpr int kIdleMs = 5000; /* a peer that says nothing for this long is hung up on */

/* Answers a peer's lines until it hangs up or stays silent too long. */
void serve_peer(int fd, int stop)
{
    if (!peer_is_ours(fd))
        return;
    std::string in;
    char buf[1024];
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(p, 2, kIdleMs) <= 0 || p[1].revents != 0)
            return;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        in.append(buf, static_cast<size_t>(n));
        size_t eol;
        while ((eol = in.find('\n')) != std::string::npos) {
            std::string answer;
            for (const std::string &l : vctl_run(in.substr(0, eol)))
                answer += l + "\n";
            in.erase(0, eol + 1);
            if (!write_text(fd, answer))
                return;
        }
        if (in.size() > kLineMax) {
            write_text(fd, "error: a line longer than " + std::to_string(kLineMax) + " bytes\n");
            return;
        }
    }
}

void serve_loop(int listen_fd, int stop)
{
    for (;;) {
        pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[1].revents != 0)
            return;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        serve_peer(fd, stop);
        close(fd);
    }
}

/* The directory must be the user's and writable by nobody else, so that no
 * one else can put a socket of theirs at the path. */
bool private_directory(const std::string &path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        fprintf(stderr, "melvo-sim: cannot serve the board's control on %s: %s: %s\n", path.c_str(), dir.c_str(),
                strerror(errno));
        return false;
    }
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        fprintf(stderr,
                "melvo-sim: cannot serve the board's control on %s: %s is not a directory of your own that only "
                "you can write to\n",
                path.c_str(), dir.c_str());
        return false;
    }
    return true;
}

} // namespace

int vctl_knob_args(const std::string &name)
{
    if (const mcu_fault *f = find_mcu_fault(name))
        return f->arg != nullptr ? 1 : 0;
    if (const knob *k = find_knob(name))
        return static_cast<int>(count_words(k->set_args));
    return -1;
}

std::string vctl_check(const std::string &line)
{
    std::vector<std::string> none;
    return command(line, false, none);
}

std::vector<std::string> vctl_run(const std::string &line)
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(C().mx);
    std::string e = command(line, true, out);
    out.push_back(e.empty() ? "ok" : "error: " + e);
    return out;
}

void vctl_reset(const vctl_board &board)
{
    std::lock_guard<std::mutex> lock(C().mx);
    control &c = C();
    c.board = board;
    for (size_t i = 0; i < kMcuFaults; i++) {
        c.mcu_on[i] = false;
        c.mcu_param[i] = 0;
    }
    c.spidev_fail = false;
    c.regs.clear();
    c.temperature_centi = board.temperature_centi;
    c.version = board.version;
    for (unsigned r = 0; r < VOLVEX_RADIOS; r++) {
        c.olvex_lock[r] = 1;
        c.olvex_stuck[r].clear();
        c.olvex_regs[r].clear();
    }
    c.drenn_answer.clear();
    c.drenn_status = 0;
    c.kesto_calibration_error = c.kesto_fail = false;
    c.noise_centre = -1.0;
    c.i2c_nak.clear();
}

int vctl_serve(const std::string &path)
{
    vctl_serve_stop();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "melvo-sim: cannot serve the board's control on '%s': not a socket path (1 to %zu bytes)\n",
                path.c_str(), sizeof addr.sun_path - 1);
        return -1;
    }
    if (!private_directory(path))
        return -1;
    memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int stop[2] = {-1, -1};
    mode_t old = umask(0177); /* the socket is born 0600 */
    bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    umask(old);
    if (!bound || chmod(path.c_str(), 0600) != 0 || listen(fd, 8) != 0 || pipe2(stop, O_CLOEXEC) != 0) {
        const int e = errno;
        fprintf(stderr, "melvo-sim: cannot serve the board's control on %s: %s\n", path.c_str(), strerror(e));
        if (bound)
            unlink(path.c_str());
        if (fd >= 0)
            close(fd);
        return -1;
    }
    std::lock_guard<std::mutex> lock(S().mx);
    S().listen_fd = fd;
    S().stop[0] = stop[0];
    S().stop[1] = stop[1];
    S().path = path;
    S().thread = std::thread(serve_loop, fd, stop[0]);
    return 0;
}

void vctl_serve_stop()
{
    std::unique_lock<std::mutex> lock(S().mx);
    if (S().listen_fd < 0)
        return;
    std::thread t = std::move(S().thread);
    char c = 1;
    (void)!write(S().stop[1], &c, 1);
    lock.unlock();
    if (t.joinable())
        t.join();
    lock.lock();
    unlink(S().path.c_str());
    for (int *fd : {&S().listen_fd, &S().stop[0], &S().stop[1]}) {
        close(*fd);
        *fd = -1;
    }
    S().path.clear();
}

const char *vctl_knobs_help()
{
    return "knobs of 'melvo-sim ctl set|clear' (and of serve and run as --KNOB ARGS):\n"
           "  mcu-silent              the MCU reads every request and answers none\n"
           "  mcu-late MS             every answer MS ms late (1 to 60000)\n"
           "  mcu-cut N               only the first N bytes of every answer (0 to 4204)\n"
           "  mcu-fewer N             the last N records left out of every MULTIPLE_SPI\n"
           "                          answer (1 to 255)\n"
           "  mcu-deaf MS             after every answer the MCU reads nothing for MS ms\n"
           "                          and drops what came meanwhile (1 to 60000)\n"
           "  mcu-hangup N            the first N bytes of the next answer, then the port\n"
           "                          hangs up; clear plugs the MCU in again (0 to 4204)\n"
           "  spidev-fail             every transfer on the board's spidev nodes fails (EIO)\n"
           "  reg ADDR VALUE          a concentrator register (clear reg ADDR: back to 0)\n"
           "  temperature C           the MCU's temperature, -327 to 327\n"
           "  mcu-version TEXT        the MCU's firmware version, at most 9 characters\n"
           "  olvex-lock RADIO N|never\n"
           "                          the olvex's PLL locks at attempt N (0: at once) or never\n"
           "                          (clear olvex-lock RADIO: at the first)\n"
           "  olvex-stuck RADIO ADDR  an olvex register that drops writes\n"
           "  olvex-reg RADIO ADDR VALUE\n"
           "                          an olvex register (clear olvex-reg RADIO ADDR: back to 0)\n"
           "  drenn-answer HEX        the bytes the drenn clocks back on every frame\n"
           "  drenn-status S          the SPI status of every drenn frame (0 to 0xFF)\n"
           "  kesto-calibration-error the kesto reports an image calibration error\n"
           "  kesto-noise CENTRE SPREAD\n"
           "                          a scan's noise: around level CENTRE (0 to 32), SPREAD\n"
           "                          levels wide (0.5 to 16)\n"
           "  kesto-fail              every transfer to the kesto fails\n"
           "  i2c-nak ADDR            the I2C device at ADDR acknowledges nothing\n";
}
