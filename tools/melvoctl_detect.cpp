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
// A CDC-ACM port's USB identity is read from sysfs too and shown under its
// line (melvoctl_detect_usb.cpp). What each node showed is kept in a report,
// so that the same facts come out as text, as one JSON object (--json,
// melvoctl_detect_print.cpp) or as a udev rule for the MCUs that answered
// (--udev-rule).
#include "melvoctl_common.h"
#include "melvoctl_detect.h"

#include <cerrno>
#include <cstdarg>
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
#include "melvoctl_detect_parts.h"

namespace melvoctl_detect_parts {

/* The helpers of text and sysfs every part of detect uses. */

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

std::string link_name(const std::string &path)
{
    char buf[512];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    buf[n] = '\0';
    return base_name(buf);
}

} // namespace melvoctl_detect_parts

using namespace melvoctl_detect_parts;

namespace {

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

enum class output { text, json, udev_rule };

struct detect_args {
    std::string sys = "/sys";
    output form = output::text;
    std::vector<std::string> paths;
};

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

