// melvoctl dac: brings the board's AD5338R into its known state (software
// reset, normal operation, internal reference on) on an I2C bus: the one
// --i2c names, else the board's usual bus /dev/i2c-1 (melvo-sim's under
// `melvo-sim run`), or with --virtual the bus of a board of melvo-sim
// started for the command.
//
// The result goes to standard output; the library's lines (INFO:/ERROR:),
// which it prints on its standard output, go to standard error with the
// tool's own diagnostics (see melvoctl_common.h).
#include "melvoctl_common.h"
#include "melvoctl_dac.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "melvo_ad5338r.h"
#include "melvo_i2c.h"

namespace {

const char *const USUAL_BUS = "/dev/i2c-1";
/* The address the board's converter answers at with its address pins low. */
const unsigned long DEFAULT_ADDR = 0x0C;

void usage(FILE *to)
{
    fprintf(to,
            "usage: melvoctl dac [--i2c PATH] [--addr ADDR] configure\n"
            "\n"
            "Configures the board's AD5338R converter: software reset, normal\n"
            "operation, internal reference on. No output level is set.\n"
            "  --i2c PATH   the I2C bus device (default /dev/i2c-1; with melvoctl's\n"
            "               --virtual, the bus of a board of melvo-sim)\n"
            "  --addr ADDR  the converter's 7-bit address, 0 to 0x7F (default 0x%02lX)\n"
            "Numbers are decimal or 0x-hexadecimal.\n",
            DEFAULT_ADDR);
}

int usage_error(const std::string &what)
{
    return melvoctl_usage_error("dac: %s", what.c_str());
}

bool parse_number(const char *text, unsigned long max, unsigned long &out)
{
    return melvoctl_parse_number(text, max, &out);
}

struct dac_args {
    const char *bus = nullptr; // null: the board's usual bus, or melvo-sim's
    unsigned long addr = DEFAULT_ADDR;
    bool addr_given = false;
    bool configure = false;
};

// 0 when parsed, else the exit status (0 for --help, 2 for a usage error).
int parse(int argc, char **argv, dac_args &a, bool &stop)
{
    // Set first so that each early return ends the command. The status alone cannot tell, since
    // --help and a full parse both return 0.
    stop = true;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(melvoctl_out);
            return 0;
        }
        if (arg == "--i2c") {
            if (a.bus != nullptr)
                return usage_error("--i2c given twice");
            // Only a missing or empty word is refused. A following word that starts with a dash is
            // taken as the path.
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                return usage_error("--i2c needs a PATH");
            a.bus = argv[++i];
        } else if (arg == "--addr") {
            if (a.addr_given)
                return usage_error("--addr given twice");
            if (i + 1 >= argc)
                return usage_error("--addr needs an ADDR");
            // The index has already moved to the value when the message is built, so the message
            // quotes the value. For instance 0x80 is 128, above 0x7F, and is refused.
            if (!parse_number(argv[++i], 0x7F, a.addr))
                return usage_error(std::string("--addr '") + argv[i] + "' is not a 7-bit I2C address (0 to 0x7F)");
            a.addr_given = true;
        } else if (arg == "configure" && !a.configure) {
            a.configure = true;
        } else {
            return usage_error("unexpected argument '" + arg + "'");
        }
    }
    // Checked after the loop, so options may stand before or after the action word.
    if (!a.configure)
        return usage_error("no action given: say configure");
    stop = false;
    return 0;
}

// ad5338r_configure takes descriptor 0 for none; a tool started with standard
// input closed gets 0 for the bus, so move it out of the way.
int keep_off_zero(int fd)
{
    if (fd != 0)
        return fd;
    // The lowest free descriptor from 3 up is taken, so the bus cannot land on standard output or
    // standard error either.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // If no duplicate can be made, the caller gets 0 back still open, and still has to close it.
    if (moved < 0)
        return fd;
    close(fd);
    return moved;
}

int configure(const char *bus, uint8_t addr)
{
    int fd = -1;
    if (i2c_linuxdev_open(bus, addr, &fd) != 0) {
        fprintf(stderr, "melvoctl: cannot open I2C bus %s at address 0x%02X: %s\n", bus, addr, strerror(errno));
        return 1;
    }
    // The moved descriptor replaces the old one here, because both the configuration and the close
    // below must act on it.
    fd = keep_off_zero(fd);
    int status = 0;
    if (ad5338r_configure(fd, addr) == 0) {
        fprintf(melvoctl_out, "AD5338R at 0x%02X on %s: software reset, normal operation, internal reference on\n", addr, bus);
    } else {
        fprintf(stderr, "melvoctl: configuring the AD5338R at 0x%02X on %s failed\n", addr, bus);
        status = 1;
    }
    // Runs after a failed configuration too, so the descriptor is not left open. A failed close
    // alone also turns the status to 1.
    if (i2c_linuxdev_close(fd) != 0) {
        fprintf(stderr, "melvoctl: closing I2C bus %s failed: %s\n", bus, strerror(errno));
        status = 1;
    }
    return status;
}

} // namespace

int melvoctl_dac(melvoctl_link &, int argc, char **argv)
{
    dac_args a;
    bool stop = false;
    int status = parse(argc, argv, a, stop);
    if (stop)
        return status;

    const char *bus = a.bus;
    if (melvoctl_virtual && melvoctl_enter_virtual({}) != 0)
        return 1;
    if (melvoctl_on_virtual_board()) {
        bus = bus != nullptr ? bus : melvoctl_sim_node("MELVO_SIM_I2C", USUAL_BUS);
        fprintf(stderr, "melvoctl: --virtual: using the virtual board of melvo-sim run (AD5338R at 0x%02lX on %s)\n",
                DEFAULT_ADDR, bus);
    } else if (bus == nullptr && melvoctl_under_run()) {
        bus = melvoctl_sim_node("MELVO_SIM_I2C", USUAL_BUS);
        fprintf(stderr, "melvoctl: no --i2c given: using %s (%s)\n", melvoctl_sim_board(), bus);
    } else if (bus == nullptr) {
        bus = USUAL_BUS;
        if (access(bus, F_OK) != 0) {
            fprintf(stderr, "melvoctl: no --i2c given and no bus at %s (%s); give --i2c PATH or --virtual\n", bus,
                    strerror(errno));
            return 1;
        }
        fprintf(stderr, "melvoctl: no --i2c given: using %s\n", bus);
    }
    return configure(bus, static_cast<uint8_t>(a.addr));
}
