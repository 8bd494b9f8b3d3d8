// melvoctl detect: what this host can see of boards. For each serial port,
// spidev node and I2C bus it prints one line with what it is and what was
// tried on it, then one line with what was found:
//
// - a serial port goes only as far as its kind allows: a USB CDC-ACM port
//   (the MCU shows up as one) is sent one PING and its answer is shown; any
//   other serial port is neither opened nor sent anything, since a byte or
//   even the modem lines an open raises can upset whatever is behind it;
// - a spidev node is opened and its settings read, with no transfer;
// - an I2C bus is probed at the DAC's address with an empty write, the
//   address alone on the wire.
//
// The kind of a node comes from sysfs, by its device number
// (/sys/dev/char/MAJ:MIN: its subsystem, and for a tty its device's driver or
// USB interface class), so that udev's other names for a port are judged
// as the port; a node sysfs does not know is judged by its name, and a tty
// that sysfs does not show as CDC-ACM gets nothing.
//
// Under `melvo-sim run` the host's sysfs knows nothing of the virtual
// board, whose nodes the device layer answers: the nodes that layer has
// declared are the board's, and the MCU's tty among them is pinged as the
// board's own USB CDC-ACM port.
//
// A CDC-ACM port's USB identity (vendor and product numbers, serial number,
// interface number) is read from sysfs too and shown under its line: the
// project does not know the board's numbers, and a udev rule that keeps
// ModemManager off the MCU's port needs them. What each node showed is kept
// in a report, so that the same facts come out as text, as one JSON object
// (--json) or as a udev rule for the MCUs that answered (--udev-rule).
#include "melvoctl_common.h"
#include "melvoctl_detect.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <map>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "melvo_mcu.h"
#include "melvo_usb.h"

namespace {

/* The board's AD5338R with its address pins low. */
constexpr unsigned kDacAddr = 0x0C;
/* USB interface class and subclass of a CDC-ACM port. */
const char *const kCdcClass = "02";
const char *const kAcmSubclass = "02";

void usage(FILE *to)
{
    fprintf(to,
            "usage: melvoctl detect [--sys DIR] [--json | --udev-rule] [PATH...]\n"
            "\n"
            "Lists the boards' nodes this host shows: USB serial ports (/dev/ttyACM*,\n"
            "/dev/ttyUSB*), spidev nodes (/dev/spidev*) and I2C buses (/dev/i2c-*), or\n"
            "the PATHs given, each with what was tried on it:\n"
            "  a USB CDC-ACM serial port is sent one PING, and the MCU's firmware\n"
            "  version and identity are shown, then its USB vendor and product\n"
            "  numbers, serial number and interface; any other serial port is not opened;\n"
            "  a spidev node is opened and its settings read, with no transfer;\n"
            "  an I2C bus is probed at the DAC's address (0x%02X) with the address alone\n"
            "  (an SMBus quick write, or an I2C message of no bytes).\n"
            "  --sys DIR     where sysfs is mounted (default /sys), which tells a\n"
            "                CDC-ACM port from others and gives its USB identity\n"
            "  --json        the same facts as one JSON object\n"
            "  --udev-rule   a udev rule for the MCUs that answered: kept from\n"
            "                ModemManager, group dialout, named /dev/melvo-mcuN\n"
            "Under 'melvo-sim run' the nodes of its board are found.\n"
            "exit status: 0 something of a board found (--udev-rule: a rule for an MCU\n"
            "written), 1 nothing found, 2 usage error\n",
            kDacAddr);
}

enum class kind { serial, spidev, i2c, other };
enum class output { text, json, udev_rule };

struct detect_args {
    std::string sys = "/sys";
    output form = output::text;
    std::vector<std::string> paths;
};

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

std::string text_of(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string text_of(const char *format, ...)
{
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

std::string base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool starts_with(const std::string &s, const char *prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
}

kind kind_by_name(const std::string &path)
{
    std::string name = base_name(path);
    if (starts_with(name, "tty") || starts_with(path, "/dev/pts/"))
        return kind::serial;
    if (starts_with(name, "spidev"))
        return kind::spidev;
    if (starts_with(name, "i2c-"))
        return kind::i2c;
    return kind::other;
}

/* The last part of the link at path, or "" when it is none. */
std::string link_name(const std::string &path)
{
    char buf[512];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    buf[n] = '\0';
    return base_name(buf);
}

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

/* ---------------------------------------------------------------- the nodes */

/* The names in /dev a board's nodes take. */
bool board_node_name(const std::string &name)
{
    return starts_with(name, "ttyACM") || starts_with(name, "ttyUSB") || starts_with(name, "spidev") ||
           starts_with(name, "i2c-");
}

/* The device layer's nodes (under `melvo-sim run`, the board's) and their
 * kinds: a redirected path is a tty, led to the board's pseudo-terminal. */
using declared_map = std::map<std::string, kind>;

/* The device layer is melvo-sim's preload library, present in the process
 * only under melvo-sim: its list of nodes is looked up, never linked. */
constexpr int kRedirect = 2; /* an entry that leads a tty path elsewhere */
using entry_fn = int (*)(int, char *, size_t, char *, size_t);

declared_map declared_nodes()
{
    declared_map nodes;
    auto entry_of = reinterpret_cast<entry_fn>(dlsym(RTLD_DEFAULT, "vdev_entry"));
    char path[256], target[256];
    for (int i = 0; entry_of != nullptr; i++) {
        int entry = entry_of(i, path, sizeof path, target, sizeof target);
        if (entry == 0)
            break;
        nodes[path] = entry == kRedirect ? kind::serial : kind_by_name(path);
    }
    return nodes;
}

/* /dev's board nodes and the device layer's, the same path once: serial
 * ports first, then spidev nodes, then I2C buses, each kind by path. */
std::vector<std::string> nodes_to_scan(const declared_map &declared)
{
    std::set<std::pair<kind, std::string>> found;
    for (const auto &node : declared)
        found.insert({node.second, node.first});
    if (DIR *dir = opendir("/dev")) {
        while (dirent *e = readdir(dir))
            if (board_node_name(e->d_name))
                if (declared.count(std::string("/dev/") + e->d_name) == 0)
                    found.insert({kind_by_name(e->d_name), std::string("/dev/") + e->d_name});
        closedir(dir);
    }
    std::vector<std::string> paths;
    for (const auto &node : found)
        paths.push_back(node.second);
    return paths;
}

/* ---------------------------------------------------------------- serial ports */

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

void refuse(node_report &r, const char *result, const std::string &reason)
{
    r.result = result;
    r.line = text_of("serial %s: %s; %s; nothing sent", r.path.c_str(), r.what.c_str(), reason.c_str());
}

/* Opens the port, sends one PING and reads its answer; the port's settings
 * are put back as they were. */
void ping_port(node_report &r)
{
    int fd = open(r.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int open_errno = errno;
        r.error = strerror(open_errno);
        refuse(r, "cannot-open", "cannot open: " + r.error);
        if (open_errno == EACCES)
            melvoctl_note("%s: only root and the group dialout may open a serial port: add the user to dialout "
                          "(then log in again), or run as root",
                          r.path.c_str());
        return;
    }
    /* The library holds this lock on a port it has open: a PING on a port
     * in use would take that program's acknowledge, or hand it ours. */
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            refuse(r, "in-use", "in use by another process");
        } else {
            r.error = strerror(errno);
            refuse(r, "cannot-lock", r.error);
        }
        close(fd);
        return;
    }
    termios saved{};
    bool restore = tcgetattr(fd, &saved) == 0;
    if (set_interface_attribs_linux(fd, B115200) != 0) {
        r.error = strerror(errno);
        refuse(r, "cannot-set", "cannot set it to 115200 baud raw: " + r.error);
        close(fd);
        return;
    }
    /* Whatever waits there is not the answer to this PING. */
    tcflush(fd, TCIFLUSH);
    mcu_link_reset();
    r.mcu = mcu_ping(fd, &r.ping) == 0;
    if (r.mcu) {
        r.result = "answered";
        r.line = text_of("serial %s: %s; sent PING: MCU firmware %s, identity %08X %08X %08X", r.path.c_str(),
                         r.what.c_str(), r.ping.version, r.ping.word_0, r.ping.word_1, r.ping.word_2);
    } else {
        r.result = "no-answer";
        r.line = text_of("serial %s: %s; sent PING: no MCU answered", r.path.c_str(), r.what.c_str());
    }
    mcu_link_reset();
    if (restore)
        tcsetattr(fd, TCSANOW, &saved);
    close(fd);
}

void detect_serial(node_report &r, const std::string &sys_node, bool board)
{
    if (board) {
        r.port = "board";
        r.what = "the MCU port of melvo-sim run's board";
        ping_port(r);
        return;
    }
    bool acm = cdc_acm(sys_node, r.what);
    r.port = acm ? "cdc-acm" : "other";
    if (!acm) {
        r.result = "not-opened";
        r.line = text_of("serial %s: %s: not opened, nothing sent", r.path.c_str(), r.what.c_str());
        return;
    }
    r.has_usb = read_usb_identity(sys_node, r.usb);
    ping_port(r);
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

/* ---------------------------------------------------------------- spidev, I2C */

void detect_spidev(node_report &r)
{
    int fd = open(r.path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        r.result = "cannot-open";
        r.error = strerror(errno);
        r.line = text_of("spidev %s: cannot open: %s; nothing sent", r.path.c_str(), r.error.c_str());
        return;
    }
    uint8_t mode = 0, bits = 0;
    uint32_t speed = 0;
    if (ioctl(fd, SPI_IOC_RD_MODE, &mode) == 0 && ioctl(fd, SPI_IOC_RD_BITS_PER_WORD, &bits) == 0 &&
        ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &speed) == 0) {
        r.result = "settings-read";
        r.has_settings = true;
        r.mode = mode & 3u;
        r.bits = bits == 0 ? 8u : bits;
        r.speed = speed;
        r.line = text_of("spidev %s: opened, settings read (mode %u, %u bits per word, up to %u Hz); no transfer",
                         r.path.c_str(), r.mode, r.bits, r.speed);
    } else {
        r.result = "settings-unreadable";
        r.error = strerror(errno);
        r.line = text_of("spidev %s: opened; reading its settings failed: %s; no transfer", r.path.c_str(),
                         r.error.c_str());
    }
    close(fd);
}

/* The DAC's address alone on the wire: an SMBus quick write where the
 * adapter has one, else an I2C message of no bytes. 1: acknowledged, 0: not,
 * -1: failed otherwise (errno). how names the probe. */
int probe_address(int fd, unsigned long funcs, const char *&how)
{
    if ((funcs & I2C_FUNC_SMBUS_QUICK) != 0) {
        how = "an SMBus quick write";
        if (ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(kDacAddr)) != 0)
            return -1;
        i2c_smbus_ioctl_data q{I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr};
        if (ioctl(fd, I2C_SMBUS, &q) >= 0)
            return 1;
    } else {
        how = "an empty write";
        i2c_msg m{static_cast<uint16_t>(kDacAddr), 0, 0, nullptr};
        i2c_rdwr_ioctl_data rdwr{&m, 1};
        if (ioctl(fd, I2C_RDWR, &rdwr) >= 0)
            return 1;
    }
    return errno == ENXIO || errno == EREMOTEIO || errno == EIO ? 0 : -1;
}

void detect_i2c(node_report &r)
{
    const char *path = r.path.c_str();
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        r.result = "cannot-open";
        r.error = strerror(errno);
        r.line = text_of("i2c %s: cannot open: %s; nothing sent", path, r.error.c_str());
        return;
    }
    unsigned long funcs = 0;
    if (ioctl(fd, I2C_FUNCS, &funcs) != 0 || (funcs & (I2C_FUNC_I2C | I2C_FUNC_SMBUS_QUICK)) == 0) {
        r.result = "cannot-probe";
        r.line = text_of("i2c %s: the adapter can send neither an empty message nor a quick write; nothing sent", path);
        close(fd);
        return;
    }
    const char *how = "";
    int found = probe_address(fd, funcs, how);
    r.probe = how;
    if (found == 1) {
        r.result = "answered";
        r.line = text_of("i2c %s: probed 0x%02X with %s: a device answers", path, kDacAddr, how);
    } else if (found == 0) {
        r.result = "no-answer";
        r.line = text_of("i2c %s: probed 0x%02X with %s: nothing answers", path, kDacAddr, how);
    } else {
        r.result = "probe-failed";
        r.error = strerror(errno);
        r.line = text_of("i2c %s: probing 0x%02X with %s failed: %s", path, kDacAddr, how, r.error.c_str());
    }
    close(fd);
}

/* ---------------------------------------------------------------- one node */

/* Its kind from sysfs, by its device number; by its name when sysfs does not
 * know the number (a pseudo-terminal, or sysfs not mounted). */
kind kind_of(const std::string &path, const std::string &sys_node)
{
    std::string subsystem = link_name(sys_node + "/subsystem");
    if (subsystem == "tty")
        return kind::serial;
    if (subsystem == "spidev")
        return kind::spidev;
    if (subsystem == "i2c-dev")
        return kind::i2c;
    return subsystem.empty() ? kind_by_name(path) : kind::other;
}

node_report detect_node(const std::string &path, const detect_args &a, const declared_map &declared)
{
    node_report r;
    r.path = path;
    auto entry = declared.find(path);
    bool board = entry != declared.end();
    std::string sys_node;
    if (!board) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            r.result = "absent";
            r.error = strerror(errno);
            r.line = text_of("other %s: %s; nothing sent", path.c_str(), r.error.c_str());
            return r;
        }
        if (!S_ISCHR(st.st_mode)) {
            r.result = "not-a-character-device";
            r.line = text_of("other %s: not a character device; nothing sent", path.c_str());
            return r;
        }
        sys_node = a.sys + "/dev/char/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    }
    r.k = board ? entry->second : kind_of(path, sys_node);
    switch (r.k) {
    case kind::serial:
        detect_serial(r, sys_node, board);
        break;
    case kind::spidev:
        detect_spidev(r);
        break;
    case kind::i2c:
        detect_i2c(r);
        break;
    case kind::other:
        r.result = "not-a-board-node";
        r.line = text_of("other %s: not a serial port, spidev node or I2C bus; nothing sent", path.c_str());
        break;
    }
    return r;
}

tally count(const std::vector<node_report> &reports)
{
    tally t;
    for (const node_report &r : reports) {
        t.mcus += r.mcu ? 1 : 0;
        t.spidevs += r.k == kind::spidev && r.result != "cannot-open" ? 1 : 0;
        t.dacs += r.k == kind::i2c && r.result == "answered" ? 1 : 0;
    }
    return t;
}

/* ---------------------------------------------------------------- text */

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
    fprintf(melvoctl_out, "found: %u MCU%s answering PING, %u spidev node%s, %u I2C bus%s with a device at 0x%02X\n",
            t.mcus, t.mcus == 1 ? "" : "s", t.spidevs, t.spidevs == 1 ? "" : "s", t.dacs, t.dacs == 1 ? "" : "es",
            kDacAddr);
}

/* ---------------------------------------------------------------- JSON */

std::string json_text(const std::string &s)
{
    std::string out = "\"";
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
    std::string j = "{\"path\": " + json_text(r.path) + ", \"kind\": " + json_text(kind_name(r.k)) +
                    ", \"result\": " + json_text(r.result) + ", \"error\": " + json_text_or_null(r.error);
    if (r.k == kind::serial) {
        j += ", \"port\": " + json_text(r.port) + ", \"what\": " + json_text(r.what) + ", \"usb\": " + json_usb(r);
        j += ", \"mcu\": ";
        j += r.mcu ? text_of("{\"firmware\": %s, \"identity\": [\"%08X\", \"%08X\", \"%08X\"]}",
                             json_text(r.ping.version).c_str(), r.ping.word_0, r.ping.word_1, r.ping.word_2)
                   : "null";
    } else if (r.k == kind::spidev) {
        j += ", \"settings\": ";
        j += r.has_settings ? text_of("{\"mode\": %u, \"bits_per_word\": %u, \"max_speed_hz\": %u}", r.mode, r.bits,
                                      r.speed)
                            : "null";
    } else if (r.k == kind::i2c) {
        j += text_of(", \"address\": %u, \"probe\": ", kDacAddr) + json_text_or_null(r.probe);
    }
    return j + "}";
}

void print_json(const std::vector<node_report> &reports, const tally &t)
{
    fprintf(melvoctl_out, "{\n  \"nodes\": [");
    for (size_t i = 0; i < reports.size(); i++)
        fprintf(melvoctl_out, "%s\n    %s", i == 0 ? "" : ",", json_node(reports[i]).c_str());
    fprintf(melvoctl_out,
            "%s],\n  \"found\": {\"mcus\": %u, \"spidev_nodes\": %u, \"dac_buses\": %u, \"dac_address\": %u}\n}\n",
            reports.empty() ? "" : "\n  ", t.mcus, t.spidevs, t.dacs, kDacAddr);
}

/* ---------------------------------------------------------------- udev rule */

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

/* ---------------------------------------------------------------- arguments */

/* 0 when parsed; else the exit status (0 for --help). */
int parse(int argc, char **argv, detect_args &a, bool &stop)
{
    stop = true;
    bool json = false, rule = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(melvoctl_out);
            return 0;
        }
        if (arg == "--sys") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                return melvoctl_usage_error("detect: --sys needs a DIR");
            a.sys = argv[++i];
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--udev-rule") {
            rule = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return melvoctl_usage_error("detect: unexpected argument '%s'", argv[i]);
        } else {
            a.paths.push_back(arg);
        }
    }
    if (json && rule)
        return melvoctl_usage_error("detect: --json and --udev-rule exclude each other");
    a.form = json ? output::json : rule ? output::udev_rule : output::text;
    stop = false;
    return 0;
}

} // namespace

int melvoctl_detect(int argc, char **argv, const char *link_path)
{
    if (link_path != nullptr)
        return melvoctl_usage_error("detect: looks at every node itself; give PATHs after detect instead of "
                                    "--usb or --spi");
    detect_args a;
    bool stop = false;
    if (int status = parse(argc, argv, a, stop); stop)
        return status;
    declared_map declared = declared_nodes();
    std::vector<std::string> paths = a.paths.empty() ? nodes_to_scan(declared) : a.paths;
    std::vector<node_report> reports;
    for (const std::string &path : paths) {
        /* The library's lines on a failed PING come before the port's. */
        fflush(melvoctl_out);
        reports.push_back(detect_node(path, a, declared));
        fflush(stdout);
        if (a.form == output::text)
            print_text_node(reports.back());
    }
    tally t = count(reports);
    if (a.form == output::udev_rule)
        return print_udev_rule(reports) > 0 ? 0 : MELVOCTL_EXIT_FAILURE;
    if (a.form == output::json)
        print_json(reports, t);
    else
        print_tally(t);
    return t.any() ? 0 : MELVOCTL_EXIT_FAILURE;
}
