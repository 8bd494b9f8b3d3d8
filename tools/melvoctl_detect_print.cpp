// melvoctl detect's reports: the text, a node's line (with a CDC-ACM
// port's USB line under it) as each node is done and the tally's last, or
// all the nodes and the tally as one JSON object (--json).
#include "melvoctl_common.h"
#include "melvoctl_detect_parts.h"

#include <cstdio>
#include <string>
#include <vector>

namespace melvoctl_detect_parts {

// Relies on r.line being filled in already. A "cdc-acm" port without a USB identity still gets its
// second line, because usb_line then says that the numbers are missing.
void print_text_node(const node_report &r)
{
    fprintf(melvoctl_out, "%s\n", r.line.c_str());
    if (r.port == "cdc-acm")
        fprintf(melvoctl_out, "%s\n", usb_line(r).c_str());
}

void print_tally(const tally &t)
{
    if (!t.any()) {
        fprintf(melvoctl_out, "found: nothing of a board\n");
        return;
    }
    // Zero takes the plural too: counts of 1, 2 and 0 give "1 MCU answering PING, 2 spidev nodes,
    // 0 I2C buses with a device at 0x0C".
    fprintf(melvoctl_out, "found: %u MCU%s answering PING, %u spidev node%s, %u I2C bus%s with a device at 0x%02X\n",
            t.mcus, t.mcus == 1 ? "" : "s", t.spidevs, t.spidevs == 1 ? "" : "s", t.dacs, t.dacs == 1 ? "" : "es",
            kDacAddr);
}

namespace {

std::string json_text(const std::string &s)
{
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up don't compare as negative and fall under the c < 0x20
    // test; UTF-8 sequences pass through whole.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            out += std::string("\\") + static_cast<char>(c);
        else if (c < 0x20 || c == 0x7f)
            out += text_of("\\u%04x", c);
        else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

/* A text, or null when it is empty. */
std::string json_text_or_null(const std::string &s)
{
    return s.empty() ? "null" : json_text(s);
}

const char *kind_name(kind k)
{
    switch (k) {
    case kind::serial:
        return "serial";
    case kind::spidev:
        return "spidev";
    case kind::i2c:
        return "i2c";
    case kind::other:
        break;
    }
    return "other";
}

// Vendor and product are never empty once read_usb_identity has succeeded, while serial and
// interface may be, hence null for those two alone.
std::string json_usb(const node_report &r)
{
    if (!r.has_usb)
        return "null";
    const usb_identity &u = r.usb;
    return "{\"device\": " + json_text(u.device) + ", \"vendor\": " + json_text(u.vendor) +
           ", \"product\": " + json_text(u.product) + ", \"serial\": " + json_text_or_null(u.serial) +
           ", \"interface\": " + json_text_or_null(u.interface) + "}";
}

/* The fields of one node: those of every node, then those of its kind. */
std::string json_node(const node_report &r)
{
    // The object stays open until the return, so whatever a kind adds must begin with a comma.
    std::string j = "{\"path\": " + json_text(r.path) + ", \"kind\": " + json_text(kind_name(r.k)) +
                    ", \"result\": " + json_text(r.result) + ", \"error\": " + json_text_or_null(r.error);
    if (r.k == kind::serial) {
        j += ", \"port\": " + json_text(r.port) + ", \"what\": " + json_text(r.what) + ", \"usb\": " + json_usb(r);
        j += ", \"mcu\": ";
        // The version arrives already quoted by json_text, so its %s stands bare. The identity
        // words are strings to keep their leading zeros: 0x1A gives "0000001A".
        j += r.mcu ? text_of("{\"firmware\": %s, \"identity\": [\"%08X\", \"%08X\", \"%08X\"]}",
                             json_text(r.ping.version).c_str(), r.ping.word_0, r.ping.word_1, r.ping.word_2)
                   : "null";
    } else if (r.k == kind::spidev) {
        j += ", \"settings\": ";
        j += r.has_settings ? text_of("{\"mode\": %u, \"bits_per_word\": %u, \"max_speed_hz\": %u}", r.mode, r.bits,
                                      r.speed)
                            : "null";
    } else if (r.k == kind::i2c) {
        // JSON has no hex numbers, so 0x0C is written as 12.
        j += text_of(", \"address\": %u, \"probe\": ", kDacAddr) + json_text_or_null(r.probe);
    }
    return j + "}";
}

} // namespace

void print_json(const std::vector<node_report> &reports, const tally &t)
{
    fprintf(melvoctl_out, "{\n  \"nodes\": [");
    for (size_t i = 0; i < reports.size(); i++)
        fprintf(melvoctl_out, "%s\n    %s", i == 0 ? "" : ",", json_node(reports[i]).c_str());
    // With no nodes the bracket closes at once, as "nodes": [].
    fprintf(melvoctl_out,
            "%s],\n  \"found\": {\"mcus\": %u, \"spidev_nodes\": %u, \"dac_buses\": %u, \"dac_address\": %u}\n}\n",
            reports.empty() ? "" : "\n  ", t.mcus, t.spidevs, t.dacs, kDacAddr);
}

} // namespace melvoctl_detect_parts
