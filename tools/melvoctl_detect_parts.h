/*
 * What melvoctl detect's sources share: what one node showed (its report)
 * and the tally of what was found, the small helpers of sysfs and text they
 * all use, the USB side of a CDC-ACM port (melvoctl_detect_usb.cpp: its
 * identity from sysfs, its line, the udev rule) and the reports
 * (melvoctl_detect_print.cpp: the text and the JSON object).
 */
#ifndef MELVOCTL_DETECT_PARTS_H
#define MELVOCTL_DETECT_PARTS_H

#include "melvo_mcu.h"

#include <cstdint>
#include <string>
#include <vector>

namespace melvoctl_detect_parts {

/* The board's AD5338R with its address pins low. */
constexpr unsigned kDacAddr = 0x0C;

enum class kind { serial, spidev, i2c, other };

/* A USB port's identity as sysfs shows it; vendor "" when unknown. */
struct usb_identity {
    std::string device;    /* the USB device's name, its place on the bus (1-1.2) */
    std::string vendor;    /* idVendor, four hex digits */
    std::string product;   /* idProduct */
    std::string serial;    /* "" when it has none */
    std::string interface; /* bInterfaceNumber, "" when unknown */
};

/* What one node showed: the line of the text and the facts in it. */
struct node_report {
    std::string path;
    kind k = kind::other;
    std::string port; /* a serial port's sort: "board", "cdc-acm" or "other" */
    std::string what; /* a serial port's sort in words */
    bool has_usb = false;
    usb_identity usb;
    std::string result;
    std::string error; /* the system's reason, when one failed */
    bool mcu = false;  /* the MCU answered the PING */
    mcu_ping_reply ping{};
    bool has_settings = false; /* spidev: its settings were read */
    unsigned mode = 0, bits = 0;
    uint32_t speed = 0;
    std::string probe; /* I2C: how the DAC's address was probed */
    std::string line;
};

/* What was found, for the last line. */
struct tally {
    unsigned mcus = 0, spidevs = 0, dacs = 0;
    bool any() const { return mcus + spidevs + dacs > 0; }
};

/* A printf's text as a string. */
std::string text_of(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* What follows the last slash of path. */
std::string base_name(const std::string &path);
/* The last part of the link at path, or "" when it is none. */
std::string link_name(const std::string &path);

/* Why a port is or is not taken for USB CDC-ACM, as sysfs tells; true when it is. */
bool cdc_acm(const std::string &sys_node, std::string &why);
/* The USB identity of the tty sysfs shows at sys_node; false when it has none. */
bool read_usb_identity(const std::string &sys_node, usb_identity &usb);
/* The line under a CDC-ACM port's: its USB identity. */
std::string usb_line(const node_report &r);
/* A udev rule for the MCUs that answered; returns the number of boards a
 * rule was written for. */
unsigned print_udev_rule(const std::vector<node_report> &reports);

/* The text: a node's line (and its USB line), then the tally's. */
void print_text_node(const node_report &r);
void print_tally(const tally &t);
/* Every node and the tally as one JSON object. */
void print_json(const std::vector<node_report> &reports, const tally &t);

} // namespace melvoctl_detect_parts

#endif /* MELVOCTL_DETECT_PARTS_H */
