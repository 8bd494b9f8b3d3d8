/*
 * melvoctl: the first thing to run on a board. Opens the concentrator link,
 * shows what the MCU says about itself, reads and writes registers, and
 * replays downlink traces through the queue. Without --usb or --spi it runs
 * against the built-in virtual board.
 */
#include "melvo_com.h"
#include "melvo_mcu.h"
#include "melvoctl_dac.h"
#include "melvoctl_jit.h"
#include "melvoctl_radio.h"
#include "melvoctl_kesto.h"
#include "vboard.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const usage_text =
    "usage: melvoctl [--usb PATH | --spi PATH] COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  info                                 open the link, show the MCU's version, status and\n"
    "                                       temperature, close\n"
    "  reg read ADDR [--count N] [--mux M]  read N registers (default 1) from ADDR\n"
    "  reg write ADDR BYTE... [--mux M]     write bytes to consecutive registers from ADDR;\n"
    "                                       more than one byte goes in bulk write mode\n"
    "  jit --trace FILE|-                   replay a downlink trace through the queue\n"
    "  radio setup --radio 0|1 --type 1|2 --freq HZ [--clkout 0|1] [--disable]\n"
    "                                       set an olvex radio up on a frequency and wait for\n"
    "                                       its PLL to lock (--clkout: the radio that drives\n"
    "                                       the clock output, default 0)\n"
    "  radio field read FIELD [--radio 0|1] read one olvex field (0 to 50)\n"
    "  radio field write FIELD VALUE [--radio 0|1]\n"
    "                                       write one olvex field, checked by reading it back\n"
    "  drenn cmd OPCODE [BYTE...] [--read] [--mux N]\n"
    "                                       send one command to the drenn at mux target N\n"
    "                                       (default 1); --read prints the bytes it sent back\n"
    "  kesto bringup --freq HZ [--bandwidth 125|250]\n"
    "                                       bring the auxiliary radio up: patch, calibrate, tune\n"
    "  kesto lbt --freq HZ --scan-time 128|5000 --threshold DBM\n"
    "                                       listen before talk on a channel\n"
    "  kesto scan --freq HZ --bandwidth 125|250 --nb-scan N [--rssi-offset DB]\n"
    "             [--csv | --svg FILE] [--timeout MS]\n"
    "                                       spectral scan: 33 levels and their counts\n"
    "  kesto commands take --usb PATH (through the MCU) or --kesto-spi PATH (the\n"
    "  kesto's own spidev device, e.g. /dev/spidev0.1)\n"
    "  dac [--i2c PATH] [--addr ADDR] configure\n"
    "                                       configure the board's AD5338R converter on an I2C\n"
    "                                       bus (default: the virtual board's); see dac --help\n"
    "\n"
    "  --usb PATH   the board's MCU serial port (e.g. /dev/ttyACM0)\n"
    "  --spi PATH   the concentrator's spidev device (e.g. /dev/spidev0.0)\n"
    "  without either, a virtual board is started in this process\n"
    "  (radio reaches the register radios over --spi only; radio and drenn also take\n"
    "  --spi/--usb after the command; their numbers are decimal or 0x-hexadecimal)\n"
    "\n"
    "exit status: 0 success, 1 failure, 2 usage error\n";

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int usage_error(const char *what)
{
    if (what != nullptr)
        fprintf(stderr, "melvoctl: %s\n", what);
    fputs(usage_text, stderr);
    return kExitUsage;
}

bool parse_number(const char *text, unsigned long max, unsigned long &out)
{
    if (text == nullptr || *text == '\0' || *text == '-')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 0);
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    out = v;
    return true;
}

struct link_choice {
    int com_type = CNX_COM_USB;
    const char *path = nullptr; /* null: the virtual board */
};

/* Starts the built-in virtual board and points the link at it. */
int start_virtual_board(link_choice &link)
{
    vboard_config cfg;
    vboard_config_default(&cfg);
    cfg.tty_link = "/dev/ttyACM0";
    cfg.spi_path = "/dev/spidev0.0";
    if (vboard_start(&cfg) != 0) {
        fprintf(stderr, "melvoctl: cannot start the virtual board: %s\n", strerror(errno));
        return -1;
    }
    link.com_type = CNX_COM_USB;
    link.path = "/dev/ttyACM0";
    fprintf(stderr, "melvoctl: no --usb or --spi given: using the built-in virtual board (%s -> %s)\n", link.path,
            vboard_tty_path());
    return 0;
}

int open_link(const link_choice &link)
{
    if (cnx_com_open(link.com_type, link.path) != 0) {
        fprintf(stderr, "melvoctl: cannot open the concentrator link on %s\n", link.path);
        if (cnx_com_target() != nullptr)
            cnx_com_close();
        return -1;
    }
    return 0;
}

int close_link(int status)
{
    if (cnx_com_close() != 0) {
        fprintf(stderr, "melvoctl: closing the link failed\n");
        return kExitFailure;
    }
    return status;
}

int cmd_info(const link_choice &link)
{
    if (open_link(link) != 0)
        return kExitFailure;
    int status = 0;
    printf("link: %s %s\n", link.com_type == CNX_COM_USB ? "usb" : "spi", link.path);
    printf("largest burst: %zu bytes\n", cnx_com_chunk_size());
    if (link.com_type == CNX_COM_USB) {
        int fd = *static_cast<int *>(cnx_com_target());
        mcu_ping_reply ping{};
        mcu_status_reply st{};
        if (mcu_ping(fd, &ping) == 0) {
            printf("mcu version: %s\n", ping.version);
            printf("mcu identity: %08X %08X %08X\n", ping.word_0, ping.word_1, ping.word_2);
        } else {
            status = kExitFailure;
        }
        if (mcu_get_status(fd, &st) == 0)
            printf("mcu time: %u ms\n", st.sys_time);
        else
            status = kExitFailure;
        float temperature = 0;
        if (cnx_com_get_temperature(&temperature) == 0)
            printf("temperature: %.1f C\n", temperature);
        else
            status = kExitFailure;
    } else {
        printf("temperature: not available over SPI\n");
    }
    return close_link(status);
}

struct reg_args {
    unsigned long address = 0;
    unsigned long count = 1;
    unsigned long mux = 0;
    std::vector<uint8_t> data;
};

/* Parses `reg read|write` arguments after the verb; false on a usage error. */
bool parse_reg(int argc, char **argv, bool write, reg_args &r, std::string &error)
{
    if (argc < 1 || !parse_number(argv[0], 0xFFFF, r.address)) {
        error = "reg: ADDR must be a register address from 0 to 0xFFFF";
        return false;
    }
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--mux") {
            if (i + 1 >= argc || !parse_number(argv[++i], 0xFF, r.mux)) {
                error = "reg: --mux takes a mux target from 0 to 255";
                return false;
            }
        } else if (a == "--count" && !write) {
            if (i + 1 >= argc || !parse_number(argv[++i], 0xFFFF, r.count) || r.count == 0) {
                error = "reg: --count takes a number from 1 to 65535";
                return false;
            }
        } else if (write) {
            unsigned long b = 0;
            if (!parse_number(argv[i], 0xFF, b)) {
                error = "reg write: '" + a + "' is not a byte from 0 to 0xFF";
                return false;
            }
            r.data.push_back(static_cast<uint8_t>(b));
        } else {
            error = "reg read: unexpected argument '" + a + "'";
            return false;
        }
    }
    if (write && r.data.empty()) {
        error = "reg write: give at least one BYTE";
        return false;
    }
    if (r.address + (write ? r.data.size() : r.count) > 0x10000) {
        error = "reg: the registers run past address 0xFFFF";
        return false;
    }
    return true;
}

void print_registers(unsigned long address, const std::vector<uint8_t> &values)
{
    for (size_t i = 0; i < values.size(); i++) {
        if (i % 16 == 0)
            printf("%s0x%04lX:", i ? "\n" : "", address + i);
        printf(" %02X", values[i]);
    }
    printf("\n");
}

int reg_read(const reg_args &r)
{
    std::vector<uint8_t> values(r.count);
    size_t chunk = cnx_com_chunk_size();
    for (size_t off = 0; off < values.size(); off += chunk) {
        size_t n = std::min(chunk, values.size() - off);
        int rc = n == 1 ? cnx_com_r(static_cast<uint8_t>(r.mux), static_cast<uint16_t>(r.address + off), &values[off])
                        : cnx_com_rb(static_cast<uint8_t>(r.mux), static_cast<uint16_t>(r.address + off),
                                     &values[off], static_cast<uint16_t>(n));
        if (rc != 0) {
            fprintf(stderr, "melvoctl: reading register 0x%04lX failed\n", r.address + off);
            return kExitFailure;
        }
    }
    print_registers(r.address, values);
    return 0;
}

/* More than one byte goes as one write record per register in bulk write
 * mode, flushed whenever the MCU's bulk buffer is full of records. */
int reg_write(const reg_args &r)
{
    auto mux = static_cast<uint8_t>(r.mux);
    if (r.data.size() == 1)
        return cnx_com_w(mux, static_cast<uint16_t>(r.address), r.data[0]) == 0 ? 0 : kExitFailure;
    for (size_t off = 0; off < r.data.size(); off += SPI_BULK_MAX_RECORDS) {
        size_t n = std::min<size_t>(SPI_BULK_MAX_RECORDS, r.data.size() - off);
        if (cnx_com_set_write_mode(1) != 0)
            return kExitFailure;
        for (size_t i = 0; i < n; i++) {
            if (cnx_com_w(mux, static_cast<uint16_t>(r.address + off + i), r.data[off + i]) != 0) {
                fprintf(stderr, "melvoctl: queueing register 0x%04lX failed\n", r.address + off + i);
                cnx_com_flush();
                return kExitFailure;
            }
        }
        if (cnx_com_flush() != 0) {
            fprintf(stderr, "melvoctl: bulk write from 0x%04lX failed\n", r.address + off);
            return kExitFailure;
        }
    }
    printf("wrote %zu register%s from 0x%04lX\n", r.data.size(), r.data.size() == 1 ? "" : "s", r.address);
    return 0;
}

struct reg_command {
    bool write = false;
    reg_args args;
};

/* Usage errors are found before any link is opened. */
bool parse_reg_command(int argc, char **argv, reg_command &c, std::string &error)
{
    std::string verb = argc >= 1 ? argv[0] : "";
    if (verb != "read" && verb != "write") {
        error = "reg: say read or write";
        return false;
    }
    c.write = verb == "write";
    return parse_reg(argc - 1, argv + 1, c.write, c.args, error);
}

int cmd_reg(const link_choice &link, const reg_command &c)
{
    if (open_link(link) != 0)
        return kExitFailure;
    return close_link(c.write ? reg_write(c.args) : reg_read(c.args));
}

} // namespace

int main(int argc, char **argv)
{
    /* One line per message, in order, even when stdout is a pipe. */
    setvbuf(stdout, nullptr, _IOLBF, 0);
    link_choice link;
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(usage_text, stdout);
            return 0;
        }
        if (a == "--usb" || a == "--spi") {
            if (i + 1 >= argc || link.path != nullptr)
                return usage_error("give one --usb PATH or --spi PATH");
            link.com_type = a == "--usb" ? CNX_COM_USB : CNX_COM_SPI;
            link.path = argv[++i];
            continue;
        }
        break;
    }
    if (i >= argc)
        return usage_error("no command given");
    std::string cmd = argv[i];
    if (cmd == "jit")
        return melvoctl_jit(argc - i, argv + i);
    if (cmd == "radio")
        return melvoctl_radio(argc - i, argv + i, link.com_type, link.path);
    if (cmd == "drenn")
        return melvoctl_drenn(argc - i, argv + i, link.com_type, link.path);
    if (cmd == "kesto")
        return melvoctl_kesto(argc - i, argv + i, link.com_type, link.path);
    if (cmd == "dac")
        return melvoctl_dac(argc - i, argv + i);
    if (cmd != "info" && cmd != "reg") {
        std::string error = "unknown command '" + cmd + "'";
        return usage_error(error.c_str());
    }
    reg_command reg;
    std::string error;
    if (cmd == "reg" && !parse_reg_command(argc - i - 1, argv + i + 1, reg, error))
        return usage_error(error.c_str());
    if (link.path == nullptr && start_virtual_board(link) != 0)
        return kExitFailure;
    int status = cmd == "info" ? cmd_info(link) : cmd_reg(link, reg);
    vboard_stop();
    return status;
}
