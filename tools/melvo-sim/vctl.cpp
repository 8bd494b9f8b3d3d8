/*
 * Control of a running board from outside: the table of knobs and the
 * control socket's server (vctl.h).
 */
#include "vctl.h"
#include "vctl_parts.h"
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

using namespace vctl_parts;

namespace vctl_parts {

/* Gives the board every MCU and spidev fault that is set, in table order.
 * Called with C().mx held. */
void push_faults()
{
    // The board's faults are rebuilt from scratch on every change: everything is dropped, then
    // what C() still marks as on is given again. Clearing one fault therefore means resetting its
    // flag and calling this function; no call takes back a single fault.
    vboard_fault_clear();
    for (size_t i = 0; i < kMcuFaults; i++)
        if (C().mcu_on[i])
            vboard_fault(mcu_faults[i].kind, mcu_faults[i].req_type, 0, mcu_faults[i].times, C().mcu_param[i]);
    // Given again on each rebuild, so that changing an MCU fault does not lose a spidev-fail set
    // earlier.
    if (C().spidev_fail)
        vboard_spidev_fault(VBOARD_SPIDEV_EIO, -1);
}

} // namespace vctl_parts

namespace {

/* ---------------------------------------------------------------- the knobs */

/* A knob's set and clear read their ARGs, and change the board only when
 * `apply` (else they only check). Each returns "" or why not. Called with
 * C().mx held when applying. */
struct knob {
    const char *name;
    // The number of words here is also the number of ARGs that command() demands, so "ADDR VALUE"
    // means exactly two. A set function may index a[0] and a[1] without looking at the size.
    const char *set_args;   /* the ARGs of set, as the help names them */
    const char *clear_args; /* the ARGs of clear */
    // The check pass runs without the lock, so neither function may touch C() unless `apply`.
    std::string (*set)(const words &a, bool apply);
    std::string (*clear)(const words &a, bool apply);
    // Appends its lines to `out` and changes nothing; vctl_run holds the lock around it.
    void (*show)(std::vector<std::string> &out);
};

/* reg ADDR VALUE: a register of the concentrator (its addresses are 15 bits);
 * cleared to 0, its value at power-on. */
std::string reg_set(const words &a, bool apply)
{
    unsigned long address = 0;
    uint8_t value = 0;
    // Both ARGs are read before anything is written, so a bad VALUE leaves the register and the
    // list of set addresses as they were.
    if (!number(a[0], 0, 0x7FFF, address))
        return is_not("reg", a[0], "a register address from 0 to 0x7FFF");
    if (std::string e = byte_arg("reg", a[1], value); !e.empty())
        return e;
    if (apply) {
        vboard_reg_set(static_cast<uint16_t>(address), value);
        // Only the address is remembered. The value stays with the board, and reg_show asks for it
        // there.
        C().regs.insert(static_cast<uint16_t>(address));
    }
    return "";
}

std::string reg_clear(const words &a, bool apply)
{
    unsigned long address = 0;
    if (!number(a[0], 0, 0x7FFF, address))
        return is_not("reg", a[0], "a register address from 0 to 0x7FFF");
    // Clearing an address that was never set is no error: the register is written to 0 and the
    // erase finds nothing.
    if (apply) {
        vboard_reg_set(static_cast<uint16_t>(address), 0);
        C().regs.erase(static_cast<uint16_t>(address));
    }
    return "";
}

void reg_show(std::vector<std::string> &out)
{
    // With no register set there would be no line at all, so "none" keeps the knob visible in the
    // output of show.
    if (C().regs.empty())
        out.push_back("reg none");
    for (uint16_t r : C().regs)
        out.push_back("reg " + hex4(r) + " " + hex2(vboard_reg_get(r)));
}

std::string temperature_set(const words &a, bool apply)
{
    double t = 0;
    // The limit keeps hundredths of a degree within int16_t: 327 becomes 32700, below the maximum
    // of 32767, while 328 would become 32800 and not fit.
    if (!decimal(a[0], -327.0, 327.0, t))
        return is_not("temperature", a[0], "a temperature from -327 to 327");
    if (apply) {
        // Rounded, not cut off, because a decimal times 100 can land just below the whole number:
        // 0.29 gives 28.999..., which a plain cast would turn into 28 instead of 29.
        C().temperature_centi = static_cast<int16_t>(std::lround(t * 100.0));
        vboard_set_temperature(C().temperature_centi);
    }
    return "";
}

std::string temperature_clear(const words &, bool apply)
{
    if (apply) {
        // Back to the value handed to vctl_reset, which need not be 0.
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
    // size() counts bytes, so a UTF-8 letter of two bytes uses up two of the nine. The text cannot
    // hold a blank, since split() has already parted the line at blanks.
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
        // The board description kept by vctl_reset holds the starting version; the copy in C() is
        // updated as well because version_show reads that one.
        C().version = C().board.version;
        vboard_set_version(C().version.c_str());
    }
    return "";
}

void version_show(std::vector<std::string> &out)
{
    out.push_back("mcu-version " + C().version);
}

/* spidev-fail: every SPI_IOC_MESSAGE on the board's spidev nodes fails with EIO. */
std::string spidev_fail_set(const words &, bool apply)
{
    if (apply) {
        // The flag has to change before push_faults(), which reads it to decide what the board
        // gets.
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

// Lookup by name and the order of show both come from this table. command() searches the MCU
// faults first, so a knob named like one of them would never be reached.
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
    // Iterates by reference and returns the address of the table's own entry; mcu_fault_change
    // needs that to work out the index.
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
    // The entry's place in the table is also its index in mcu_on and mcu_param, so `f` must be an
    // element of mcu_faults and not a copy.
    const size_t i = static_cast<size_t>(&f - mcu_faults);
    unsigned long param = 0;
    // Only a set of a fault that takes an ARG reads a number. Otherwise `param` stays 0, and that
    // is what a clear stores.
    if (set && f.arg != nullptr && !number(a[0], f.min, f.max, param))
        return is_not(f.name, a[0],
                      "a number from " + std::to_string(f.min) + " to " + std::to_string(f.max));
    // A check ends before the slot count below, which depends on the faults set at that moment. A
    // line that passes vctl_check can therefore still be refused by vctl_run.
    if (!apply)
        return "";
    // A fault that is already on keeps its slot and only gets a new parameter: with all slots
    // taken, "set mcu-late 50" still works after "set mcu-late 20". The refusal comes before any
    // write, so the state stays unchanged.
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
    // The fault is already off the board here, as push_faults() ran first. If plugging in fails,
    // the error is returned but the fault remains cleared.
    if (!set && f.kind == VBOARD_FAULT_HANGUP) {
        const int replugged = vboard_replug();
        if (replugged < 0)
            return std::string("cannot plug the MCU in again: ") + strerror(errno);
        // Called with C().mx held, and a std::mutex cannot be taken twice by one thread, so the
        // callback must not call vctl_run or vctl_reset. A result of 0 from the replug does not
        // call it.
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
        // Reached when only blanks are left, as with the CR that ends "show\r"; no empty word is
        // added for them.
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
    // One line per fault, "off", "on" or the parameter of the set, followed by the lines of the
    // other knobs.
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
    // Done before splitting because split() takes a CR anywhere as a blank, while only one at the
    // very end of the line is allowed.
    if (std::string e = vctl_control_byte(line, true); !e.empty())
        return e;
    words w = split(line);
    if (w.empty())
        return "no command given (set, clear or show)";
    const std::string &verb = w[0];
    if (verb == "show") {
        if (w.size() > 1)
            return "show: unexpected argument '" + w[1] + "'";
        // A check accepts the command but leaves `out` empty.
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
    // An MCU fault is cleared by its name alone, even when its set takes an ARG.
    const std::string wanted = f != nullptr ? (set && f->arg != nullptr ? f->arg : "")
                                            : (set ? k->set_args : k->clear_args);
    // The count must match exactly. For "set reg 0x10", `wanted` is "ADDR VALUE", so n is 2 while
    // one ARG was given, and the answer is "set reg needs ADDR VALUE".
    const size_t n = count_words(wanted.c_str());
    if (a.size() < n)
        return verb + " " + name + " needs " + wanted;
    // a[n] is the first word too many, and it exists because a.size() is greater than n.
    if (a.size() > n)
        return verb + " " + name + ": unexpected argument '" + a[n] + "'";
    if (f != nullptr)
        return mcu_fault_change(*f, a, set, apply);
    return set ? k->set(a, apply) : k->clear(a, apply);
}

} // namespace

int vctl_knob_args(const std::string &name)
{
    // Searches in the same order as command(), so both agree on what a name means. The result
    // counts the ARGs of set, not of clear; -1 marks an unknown name, as 0 is a valid count.
    if (const mcu_fault *f = find_mcu_fault(name))
        return f->arg != nullptr ? 1 : 0;
    if (const knob *k = find_knob(name))
        return static_cast<int>(count_words(k->set_args));
    return -1;
}

std::string vctl_check(const std::string &line)
{
    std::vector<std::string> none;
    // Takes no lock, since with `apply` false the state is not to be touched. `none` only fills
    // the parameter.
    return command(line, false, none);
}

std::string vctl_control_byte(const std::string &text, bool line)
{
    for (size_t i = 0; i < text.size(); i++) {
        // Where char is signed, a byte from 0x80 up would be negative and count as below 0x20; the
        // cast lets UTF-8 text through.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        /* Blanks part a line's words; a CR may end it. */
        const bool blank = line && (c == '\t' || (c == '\r' && i + 1 == text.size()));
        if ((c < 0x20 || c == 0x7f) && !blank) {
            char b[8];
            // Only the first offending byte is reported, with columns counted from 1: a byte 0x01
            // right after "set" is at index 3 and reported as column 4.
            snprintf(b, sizeof b, "0x%02x", c);
            return std::string("control byte ") + b + " at column " + std::to_string(i + 1) +
                   (line ? " of the line" : "");
        }
    }
    return "";
}

std::string vctl_printable(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        // An ESC byte, for example, becomes the four characters \x1b. Bytes from 0x80 up pass
        // unchanged, as does a backslash already in the text.
        if (c < 0x20 || c == 0x7f) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::vector<std::string> vctl_run(const std::string &line)
{
    std::vector<std::string> out;
    // Held for the whole command, so a show gives one consistent state and two clients' changes
    // cannot mix.
    std::lock_guard<std::mutex> lock(C().mx);
    std::string e = command(line, true, out);
    // The last line of the reply is the outcome, "ok" or "error: " with the reason; the lines of a
    // show come before it.
    out.push_back(e.empty() ? "ok" : "error: " + e);
    /* A value given at start may hold what a terminal would obey. */
    for (std::string &l : out)
        l = vctl_printable(l);
    return out;
}

void vctl_reset(const vctl_board &board)
{
    std::lock_guard<std::mutex> lock(C().mx);
    control &c = C();
    // Kept as a whole because later clears return to its temperature and version, and a replug
    // uses its callback. Only the record in C() is reset here; no call goes to the board itself.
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
        // 1 is the state that the help gives for a cleared olvex-lock, locking at the first
        // attempt; 0 would mean at once.
        c.olvex_lock[r] = 1;
        c.olvex_stuck[r].clear();
        c.olvex_regs[r].clear();
    }
    c.drenn_answer.clear();
    c.drenn_status = 0;
    c.kesto_calibration_error = c.kesto_fail = false;
    // Lies below the 0 to 32 that the help gives for CENTRE, so it cannot be confused with a
    // centre that was set.
    c.noise_centre = -1.0;
    c.i2c_nak.clear();
}

const char *vctl_knobs_help()
{
    // Written by hand and not built from the tables, so a new knob or a changed limit has to be
    // entered here too. The -327 to 327 of temperature and the 9 characters of mcu-version, for
    // instance, repeat the checks in their set functions.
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
           "  mcu-duplicate           every answer sent twice, back to back\n"
           "  mcu-stale               every answer followed by a copy of the one before it\n"
           "  mcu-short-record N      the last transfer of every MULTIPLE_SPI request clocked\n"
           "                          out N bytes short, its answer record shortened to\n"
           "                          match (1 to 255)\n"
           "  mcu-deaf-keep MS        after every answer the MCU reads nothing for MS ms,\n"
           "                          keeping what came, and waits for whole requests\n"
           "                          (1 to 60000)\n"
           "  mcu-stale-first         every answer preceded by a copy of the one before it\n"
           "  mcu-slow MS             every answer sent a byte at a time, MS ms apart\n"
           "                          (1 to 1000)\n"
           "  mcu-ping-twice MS       every PING answered twice, the copy MS ms later\n"
           "                          (0 to 1000)\n"
           "  mcu-no-echo             every answer carries id 0, not its request's id\n"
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
