/*
 * What the sources of melvo-sim ctl's knobs share: what was set, under one
 * lock, the reading of a knob's arguments, and the knobs of the chip models
 * (vctl_models.cpp) that the table in vctl.cpp names.
 */
#ifndef MELVO_VCTL_PARTS_H
#define MELVO_VCTL_PARTS_H

#include "vboard.h"
#include "vctl.h"
#include "volvex.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vctl_parts {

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

inline const mcu_fault mcu_faults[] = {
    {"mcu-silent", VBOARD_FAULT_SILENT, -1, -1, nullptr, 0, 0},
    {"mcu-late", VBOARD_FAULT_DELAY, -1, -1, "MS", 1, 60000},
    {"mcu-cut", VBOARD_FAULT_TRUNCATE, -1, -1, "N", 0, 4204},
    {"mcu-fewer", VBOARD_FAULT_FEWER_RECORDS, 0x06, -1, "N", 1, 255},
    {"mcu-deaf", VBOARD_FAULT_DEAF, -1, -1, "MS", 1, 60000},
    {"mcu-hangup", VBOARD_FAULT_HANGUP, -1, 1, "N", 0, 4204},
    {"mcu-duplicate", VBOARD_FAULT_DUPLICATE, -1, -1, nullptr, 0, 0},
    {"mcu-stale", VBOARD_FAULT_STALE, -1, -1, nullptr, 0, 0},
    {"mcu-short-record", VBOARD_FAULT_SPI_SHORT_RECORD, 0x06, -1, "N", 1, 255},
    {"mcu-deaf-keep", VBOARD_FAULT_DEAF_KEEP, -1, -1, "MS", 1, 60000},
    {"mcu-stale-first", VBOARD_FAULT_STALE_FIRST, -1, -1, nullptr, 0, 0},
    {"mcu-slow", VBOARD_FAULT_SLOW, -1, -1, "MS", 1, 1000},
    {"mcu-ping-twice", VBOARD_FAULT_TWICE_LATE, 0x00, -1, "MS", 0, 1000},
    {"mcu-no-echo", VBOARD_FAULT_NO_ECHO, -1, -1, nullptr, 0, 0},
};
inline constexpr size_t kMcuFaults = sizeof mcu_faults / sizeof mcu_faults[0];
inline constexpr size_t kBoardFaultSlots = 4; /* faults the board holds at once */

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
inline control &C()
{
    static control *c = new control;
    return *c;
}
/* Gives the board every MCU and spidev fault that is set, in table order.
 * Called with C().mx held. */
void push_faults();

/* ---------------------------------------------------------------- reading arguments (vctl_args.cpp) */

std::string hex2(unsigned v);
std::string hex4(unsigned v);
std::string fixed2(double v);
bool number(const std::string &text, unsigned long min, unsigned long max, unsigned long &out);
bool decimal(const std::string &text, double min, double max, double &out);
std::string is_not(const std::string &knob, const std::string &text, const std::string &what);
size_t count_words(const char *text);
std::string radio_arg(const std::string &knob_name, const std::string &text, unsigned &radio);
std::string olvex_address_arg(const std::string &knob_name, const std::string &text, uint8_t &address);
std::string byte_arg(const std::string &knob_name, const std::string &text, uint8_t &value);

/* ---------------------------------------------------------------- the models' knobs (vctl_models.cpp) */

/* A knob's set and clear read their ARGs, and change the board only when
 * `apply` (else they only check). Each returns "" or why not. Called with
 * C().mx held when applying. */
std::string olvex_lock_set(const words &a, bool apply);
std::string olvex_lock_clear(const words &a, bool apply);
void olvex_lock_show(std::vector<std::string> &out);
std::string olvex_stuck_change(const words &a, bool apply, bool stuck);
std::string olvex_stuck_set(const words &a, bool apply);
std::string olvex_stuck_clear(const words &a, bool apply);
void olvex_stuck_show(std::vector<std::string> &out);
std::string olvex_reg_set(const words &a, bool apply);
std::string olvex_reg_clear(const words &a, bool apply);
void olvex_reg_show(std::vector<std::string> &out);
std::string need_drenn(bool apply);
std::string drenn_answer_set(const words &a, bool apply);
std::string drenn_answer_clear(const words &, bool apply);
void drenn_answer_show(std::vector<std::string> &out);
std::string drenn_status_set(const words &a, bool apply);
std::string drenn_status_clear(const words &, bool apply);
void drenn_status_show(std::vector<std::string> &out);
std::string kesto_calibration_error_set(const words &, bool apply);
std::string kesto_calibration_error_clear(const words &, bool apply);
void kesto_calibration_error_show(std::vector<std::string> &out);
std::string kesto_noise_set(const words &a, bool apply);
std::string kesto_noise_clear(const words &, bool apply);
void kesto_noise_show(std::vector<std::string> &out);
std::string kesto_fail_set(const words &, bool apply);
std::string kesto_fail_clear(const words &, bool apply);
void kesto_fail_show(std::vector<std::string> &out);
std::string i2c_nak_change(const words &a, bool apply, bool refuse);
std::string i2c_nak_set(const words &a, bool apply);
std::string i2c_nak_clear(const words &a, bool apply);
void i2c_nak_show(std::vector<std::string> &out);

} // namespace vctl_parts

#endif /* MELVO_VCTL_PARTS_H */
