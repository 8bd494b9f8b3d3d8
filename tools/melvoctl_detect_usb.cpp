// melvoctl detect, the USB side of a CDC-ACM port: whether sysfs shows a
// tty as one, its USB identity (vendor and product numbers, serial number,
// interface number) read from sysfs and the line that shows it, and the udev
// rule --udev-rule prints for the MCUs that answered. The project does not
// know the board's numbers, and a udev rule that keeps ModemManager off the
// MCU's port needs them.
#include "melvoctl_common.h"
#include "melvoctl_detect_parts.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace melvoctl_detect_parts {

namespace {

/* USB interface class and subclass of a CDC-ACM port. */
const char *const kCdcClass = "02";
const char *const kAcmSubclass = "02";

/* The first line of a small sysfs file, or "" when there is none. */
std::string sys_value(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return "";
    char buf[256] = {0};
    if (fgets(buf, sizeof buf, f) == nullptr)
        buf[0] = '\0';
    fclose(f);
    std::string v = buf;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' '))
        v.pop_back();
    return v;
}

/* A serial number a rule can match as it is: printable, and none of the
 * characters a udev value quotes or takes for a pattern. */
bool plain_serial(const std::string &serial)
{
    if (serial.empty())
        return false;
    for (unsigned char c : serial)
        if (c < 0x20 || c > 0x7e || strchr("\"\\*?[]|", c) != nullptr)
            return false;
    return true;
}

size_t boards_with_serial(const std::vector<node_report> &reports, const std::string &serial)
{
    size_t n = 0;
    for (const node_report &r : reports)
        n += r.mcu && r.has_usb && r.usb.serial == serial ? 1 : 0;
    return n;
}

/* The match of one board: its numbers, then its serial number where that
 * names it alone, else its place on the bus (stable while it stays in the
 * same socket), then its interface. */
std::string board_match(const node_report &r, const std::vector<node_report> &reports)
{
    const usb_identity &u = r.usb;
    std::string m = "ATTRS{idVendor}==\"" + u.vendor + "\", ATTRS{idProduct}==\"" + u.product + "\", ";
    if (plain_serial(u.serial) && boards_with_serial(reports, u.serial) == 1)
        m += "ATTRS{serial}==\"" + u.serial + "\", ";
    else
        m += "KERNELS==\"" + u.device + "\", ";
    if (!u.interface.empty())
        m += "ENV{ID_USB_INTERFACE_NUM}==\"" + u.interface + "\", ";
    return m;
}

} // namespace

/* Why a port is or is not taken for USB CDC-ACM, as sysfs tells; true when it is. */
bool cdc_acm(const std::string &sys_node, std::string &why)
{
    std::string driver = link_name(sys_node + "/device/driver");
    if (driver == "cdc_acm") {
        why = "USB CDC-ACM (driver cdc_acm)";
        return true;
    }
    if (sys_value(sys_node + "/device/bInterfaceClass") == kCdcClass &&
        sys_value(sys_node + "/device/bInterfaceSubClass") == kAcmSubclass) {
        why = "USB CDC-ACM (interface class 02/02" + (driver.empty() ? std::string() : ", driver " + driver) + ")";
        return true;
    }
    why = driver.empty() ? "not USB CDC-ACM (no driver in sysfs)" : "not USB CDC-ACM (driver " + driver + ")";
    return false;
}

/* A tty's device is its USB interface; the interface's parent directory
 * is the USB device, which holds the vendor and product numbers. */
bool read_usb_identity(const std::string &sys_node, usb_identity &usb)
{
    char interface[PATH_MAX];
    if (realpath((sys_node + "/device").c_str(), interface) == nullptr)
        return false;
    std::string device = interface;
    device = device.substr(0, device.rfind('/'));
    usb.vendor = sys_value(device + "/idVendor");
    usb.product = sys_value(device + "/idProduct");
    if (usb.vendor.empty() || usb.product.empty())
        return false;
    usb.device = base_name(device);
    usb.serial = sys_value(device + "/serial");
    usb.interface = sys_value(std::string(interface) + "/bInterfaceNumber");
    return true;
}

/* The line under a CDC-ACM port's: its USB identity. */
std::string usb_line(const node_report &r)
{
    if (!r.has_usb)
        return "usb " + r.path + ": no USB vendor and product numbers in sysfs";
    const usb_identity &u = r.usb;
    return "usb " + r.path + ": device " + u.device + ", vendor " + u.vendor + ", product " + u.product + ", " +
           (u.serial.empty() ? std::string("no serial number") : "serial " + u.serial) + ", " +
           (u.interface.empty() ? std::string("interface unknown") : "interface " + u.interface);
}

/* Returns the number of boards a rule was written for. */
unsigned print_udev_rule(const std::vector<node_report> &reports)
{
    fprintf(melvoctl_out,
            "# The concentrator board's MCU ports that melvoctl detect found: kept from\n"
            "# ModemManager (its AT probes would land in the MCU's protocol), opened by\n"
            "# root and the group dialout, and named /dev/melvo-mcuN. Saved as\n"
            "# /etc/udev/rules.d/70-melvo-mcu.rules it takes the place of the packaged\n"
            "# rule of that name; then: udevadm control --reload &&\n"
            "# udevadm trigger --action=change --subsystem-match=tty\n"
            "ACTION==\"remove\", GOTO=\"melvo_mcu_end\"\n"
            "SUBSYSTEM!=\"tty\", GOTO=\"melvo_mcu_end\"\n"
            "KERNEL!=\"ttyACM[0-9]*\", GOTO=\"melvo_mcu_end\"\n");
    unsigned boards = 0;
    for (const node_report &r : reports) {
        if (r.k != kind::serial || r.port == "other")
            continue;
        fprintf(melvoctl_out, "\n# %s\n", r.line.c_str());
        if (r.port == "cdc-acm")
            fprintf(melvoctl_out, "# %s\n", usb_line(r).c_str());
        if (!r.mcu)
            fprintf(melvoctl_out, "# no rule: no MCU answered here\n");
        else if (!r.has_usb)
            fprintf(melvoctl_out, "# no rule: it has no USB identity\n");
        else
            fprintf(melvoctl_out,
                    "%sENV{ID_MM_DEVICE_IGNORE}=\"1\", GROUP=\"dialout\", MODE=\"0660\", SYMLINK+=\"melvo-mcu%u\"\n",
                    board_match(r, reports).c_str(), boards++);
    }
    if (boards == 0)
        fprintf(melvoctl_out, "\n# No MCU answered on a USB CDC-ACM port: no board to name.\n");
    fprintf(melvoctl_out, "\nLABEL=\"melvo_mcu_end\"\n");
    return boards;
}

} // namespace melvoctl_detect_parts
