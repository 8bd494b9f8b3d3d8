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
#include "melvoctl_common.h"
#include "melvoctl_detect.h"

#include <cerrno>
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
            "usage: melvoctl detect [--sys DIR] [PATH...]\n"
            "\n"
            "Lists the boards' nodes this host shows: USB serial ports (/dev/ttyACM*,\n"
            "/dev/ttyUSB*), spidev nodes (/dev/spidev*) and I2C buses (/dev/i2c-*), or\n"
            "the PATHs given, each with what was tried on it:\n"
            "  a USB CDC-ACM serial port is sent one PING, and the MCU's firmware\n"
            "  version and identity are shown; any other serial port is not opened;\n"
            "  a spidev node is opened and its settings read, with no transfer;\n"
            "  an I2C bus is probed at the DAC's address (0x%02X) with the address alone\n"
            "  (an SMBus quick write, or an I2C message of no bytes).\n"
            "  --sys DIR   where sysfs is mounted (default /sys), which tells a\n"
            "              CDC-ACM port from others\n"
            "Under 'melvo-sim run' the nodes of its board are found.\n"
            "exit status: 0 something of a board found, 1 nothing found, 2 usage error\n",
            kDacAddr);
}

enum class kind { serial, spidev, i2c, other };

struct detect_args {
    std::string sys = "/sys";
    std::vector<std::string> paths;
};

/* What was found, for the last line. */
struct tally {
    unsigned mcus = 0, spidevs = 0, dacs = 0;
    bool any() const { return mcus + spidevs + dacs > 0; }
};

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
    char buf[64] = {0};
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

/* Opens the port, sends one PING and reads its answer; the port's settings
 * are put back as they were. */
void ping_port(const std::string &path, const std::string &what, tally &t)
{
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(melvoctl_out, "serial %s: %s; cannot open: %s; nothing sent\n", path.c_str(), what.c_str(),
                strerror(errno));
        return;
    }
    /* The library holds this lock on a port it has open: a PING on a port
     * in use would take that program's acknowledge, or hand it ours. */
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        fprintf(melvoctl_out, "serial %s: %s; %s; nothing sent\n", path.c_str(), what.c_str(),
                errno == EWOULDBLOCK ? "in use by another process" : strerror(errno));
        close(fd);
        return;
    }
    termios saved{};
    bool restore = tcgetattr(fd, &saved) == 0;
    if (set_interface_attribs_linux(fd, B115200) != 0) {
        fprintf(melvoctl_out, "serial %s: %s; cannot set it to 115200 baud raw: %s; nothing sent\n", path.c_str(),
                what.c_str(), strerror(errno));
        close(fd);
        return;
    }
    /* Whatever waits there is not the answer to this PING. */
    tcflush(fd, TCIFLUSH);
    mcu_link_reset();
    mcu_ping_reply ping{};
    fflush(melvoctl_out);
    if (mcu_ping(fd, &ping) == 0) {
        fprintf(melvoctl_out, "serial %s: %s; sent PING: MCU firmware %s, identity %08X %08X %08X\n", path.c_str(),
                what.c_str(), ping.version, ping.word_0, ping.word_1, ping.word_2);
        t.mcus++;
    } else {
        fflush(stdout);
        fprintf(melvoctl_out, "serial %s: %s; sent PING: no MCU answered\n", path.c_str(), what.c_str());
    }
    mcu_link_reset();
    if (restore)
        tcsetattr(fd, TCSANOW, &saved);
    close(fd);
}

void detect_serial(const std::string &path, const std::string &sys_node, bool board, tally &t)
{
    if (board) {
        ping_port(path, "the MCU port of melvo-sim run's board", t);
        return;
    }
    std::string why;
    if (cdc_acm(sys_node, why))
        ping_port(path, why, t);
    else
        fprintf(melvoctl_out, "serial %s: %s: not opened, nothing sent\n", path.c_str(), why.c_str());
}

/* ---------------------------------------------------------------- spidev, I2C */

void detect_spidev(const std::string &path, tally &t)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fprintf(melvoctl_out, "spidev %s: cannot open: %s; nothing sent\n", path.c_str(), strerror(errno));
        return;
    }
    uint8_t mode = 0, bits = 0;
    uint32_t speed = 0;
    t.spidevs++;
    if (ioctl(fd, SPI_IOC_RD_MODE, &mode) == 0 && ioctl(fd, SPI_IOC_RD_BITS_PER_WORD, &bits) == 0 &&
        ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &speed) == 0)
        fprintf(melvoctl_out, "spidev %s: opened, settings read (mode %u, %u bits per word, up to %u Hz); no transfer\n",
                path.c_str(), mode & 3u, bits == 0 ? 8u : bits, speed);
    else
        fprintf(melvoctl_out, "spidev %s: opened; reading its settings failed: %s; no transfer\n", path.c_str(),
                strerror(errno));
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

void detect_i2c(const std::string &path, tally &t)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fprintf(melvoctl_out, "i2c %s: cannot open: %s; nothing sent\n", path.c_str(), strerror(errno));
        return;
    }
    unsigned long funcs = 0;
    if (ioctl(fd, I2C_FUNCS, &funcs) != 0 || (funcs & (I2C_FUNC_I2C | I2C_FUNC_SMBUS_QUICK)) == 0) {
        fprintf(melvoctl_out, "i2c %s: the adapter can send neither an empty message nor a quick write; nothing sent\n",
                path.c_str());
        close(fd);
        return;
    }
    const char *how = "";
    int found = probe_address(fd, funcs, how);
    if (found == 1) {
        fprintf(melvoctl_out, "i2c %s: probed 0x%02X with %s: a device answers\n", path.c_str(), kDacAddr, how);
        t.dacs++;
    } else if (found == 0) {
        fprintf(melvoctl_out, "i2c %s: probed 0x%02X with %s: nothing answers\n", path.c_str(), kDacAddr, how);
    } else {
        fprintf(melvoctl_out, "i2c %s: probing 0x%02X with %s failed: %s\n", path.c_str(), kDacAddr, how,
                strerror(errno));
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

void detect_node(const std::string &path, const detect_args &a, const declared_map &declared, tally &t)
{
    auto entry = declared.find(path);
    bool board = entry != declared.end();
    std::string sys_node;
    if (!board) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            fprintf(melvoctl_out, "other %s: %s; nothing sent\n", path.c_str(), strerror(errno));
            return;
        }
        if (!S_ISCHR(st.st_mode)) {
            fprintf(melvoctl_out, "other %s: not a character device; nothing sent\n", path.c_str());
            return;
        }
        sys_node = a.sys + "/dev/char/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    }
    switch (board ? entry->second : kind_of(path, sys_node)) {
    case kind::serial:
        detect_serial(path, sys_node, board, t);
        break;
    case kind::spidev:
        detect_spidev(path, t);
        break;
    case kind::i2c:
        detect_i2c(path, t);
        break;
    case kind::other:
        fprintf(melvoctl_out, "other %s: not a serial port, spidev node or I2C bus; nothing sent\n", path.c_str());
        break;
    }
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

/* 0 when parsed; else the exit status (0 for --help). */
int parse(int argc, char **argv, detect_args &a, bool &stop)
{
    stop = true;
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
        } else if (arg.size() > 1 && arg[0] == '-') {
            return melvoctl_usage_error("detect: unexpected argument '%s'", argv[i]);
        } else {
            a.paths.push_back(arg);
        }
    }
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
    tally t;
    for (const std::string &path : paths)
        detect_node(path, a, declared, t);
    print_tally(t);
    return t.any() ? 0 : MELVOCTL_EXIT_FAILURE;
}
