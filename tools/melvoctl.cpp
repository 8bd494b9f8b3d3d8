/*
 * melvoctl: the first thing to run on a board. Opens the concentrator link,
 * shows what the MCU says about itself, reads and writes registers, and
 * replays downlink traces through the queue. Without --usb or --spi it runs
 * against the board of `melvo-sim run` when started under it, against a
 * virtual board of its own that lasts for the one command when --virtual
 * asks for it, else against the board's usual port.
 *
 * Results go to standard output; the library's own lines, which it prints
 * on standard output, are sent to standard error (see melvoctl.h).
 */
#include "melvoctl.h"

#include "dlsched.h"
#include "melvo_com.h"
#include "melvo_log.h"
#include "melvo_version.h"
#include "melvo_mcu.h"
#include "melvoctl_dac.h"
#include "melvoctl_detect.h"
#include "melvoctl_jit.h"
#include "melvoctl_kesto.h"
#include "melvoctl_radio.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>


namespace {

const char *const usage_text =
    "usage: melvoctl [--usb PATH | --spi PATH | --virtual] [-q] COMMAND [ARGS]\n"
    "       melvoctl --help | --version\n"
    "\n"
    "commands:\n"
    "  info                                 open the link, show the MCU's version, status and\n"
    "                                       temperature, close\n"
    "  reg read ADDR [--count N] [--mux M]  read N registers (default 1) from ADDR\n"
    "  reg write ADDR BYTE... [--mux M] [--single]\n"
    "                                       write bytes to consecutive registers from ADDR;\n"
    "                                       more than one byte goes in bulk write mode, or\n"
    "                                       with --single one exchange per register\n"
    "  jit --trace FILE|- [--start US] [--step US]\n"
    "                                       replay a downlink trace through the queue\n"
    "                                       (melvoctl jit --help)\n"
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
    "  kesto sweep --from HZ --to HZ --step HZ [--nb-scan N] [--bandwidth 125|250]\n"
    "              [--rssi-offset DB] [--csv | --svg FILE] [--timeout MS]\n"
    "                                       a scan on each channel of a band: a heat map of\n"
    "                                       frequency against level; ^C keeps what was\n"
    "                                       measured and exits 130\n"
    "  dac [--i2c PATH] [--addr ADDR] configure\n"
    "                                       configure the board's AD5338R converter on an I2C\n"
    "                                       bus (default /dev/i2c-1); see dac --help\n"
    "  detect [--sys DIR] [PATH...]         list the boards' serial ports, spidev nodes and\n"
    "                                       I2C buses, and what was tried on each: a PING to\n"
    "                                       USB CDC-ACM ports only (see detect --help)\n"
    "\n"
    "  --usb PATH    the board's MCU serial port (e.g. /dev/ttyACM0)\n"
    "  --spi PATH    the concentrator's spidev device (e.g. /dev/spidev0.0)\n"
    "  --virtual     a built-in virtual board, started for this command only\n"
    "  -q, --quiet   keep only the library's ERROR and WARNING lines\n"
    "  --version     print melvoctl's version\n"
    "  without a link option: under 'melvo-sim run', its board; otherwise the\n"
    "  board's usual port, /dev/ttyACM0 (/dev/spidev0.0 for radio), and a failure\n"
    "  when it is absent\n"
    "  (radio reaches the register radios over --spi only; radio and drenn also take\n"
    "  --spi/--usb after the command; kesto commands take --usb PATH, through the\n"
    "  MCU, or --kesto-spi PATH, the kesto's own spidev device, e.g. /dev/spidev0.1)\n"
    "\n"
    "Every command answers --help with its own usage.\n"
    "Numbers are decimal, or hexadecimal after 0x (010 is ten). Results go to\n"
    "standard output, the library's lines and melvoctl's notes to standard error.\n"
    "exit status: 0 success, 1 failure (also when the results could not all be\n"
    "written), 2 usage error\n";

/* ---------------------------------------------------------------- output */

bool quiet = false;

/* The library's and the queue's lines, each as it comes, on standard error;
 * under --quiet only the ERROR and WARNING lines. */
void library_line(int level, const char *line)
{
    if (quiet && level < MELVO_LOG_WARNING)
        return;
    fprintf(stderr, "%s\n", line);
}

void melvo_line(melvo_log_level level, const char *line, void *)
{
    library_line(level, line);
}

void queue_line(int level, const char *line, void *)
{
    library_line(level, line);
}

/* Results on the standard output melvoctl was started with, through a
 * stream that keeps the first write error; the lines of the library and of
 * the queue reach standard error through their sinks. */
void split_output()
{
    melvoctl_output_open(dup(STDOUT_FILENO));
    melvo_log_set_sink(melvo_line, nullptr);
    jit_log_set_sink(queue_line, nullptr);
}

void set_quiet()
{
    quiet = true;
}

/* ---------------------------------------------------------------- info */

int cmd_info(melvoctl_link &link)
{
    if (melvoctl_open(link) != 0)
        return MELVOCTL_EXIT_FAILURE;
    int status = 0;
    FILE *out = melvoctl_out;
    fprintf(out, "link: %s %s\n", link.com_type == CNX_COM_USB ? "usb" : "spi", link.path);
    fprintf(out, "largest burst: %zu bytes\n", cnx_com_chunk_size());
    if (link.com_type == CNX_COM_USB) {
        int fd = *static_cast<int *>(cnx_com_target());
        mcu_ping_reply ping{};
        mcu_status_reply st{};
        if (mcu_ping(fd, &ping) == 0) {
            fprintf(out, "mcu version: %s\n", ping.version);
            fprintf(out, "mcu identity: %08X %08X %08X\n", ping.word_0, ping.word_1, ping.word_2);
        } else {
            status = MELVOCTL_EXIT_FAILURE;
        }
        if (mcu_get_status(fd, &st) == 0)
            fprintf(out, "mcu time: %u ms\n", st.sys_time);
        else
            status = MELVOCTL_EXIT_FAILURE;
        float temperature = 0;
        if (cnx_com_get_temperature(&temperature) == 0)
            fprintf(out, "temperature: %.1f C\n", temperature);
        else
            status = MELVOCTL_EXIT_FAILURE;
    } else {
        fprintf(out, "temperature: not available over SPI\n");
    }
    return melvoctl_close(status);
}

int melvoctl_info(melvoctl_link &link, int argc, char **argv)
{
    if (argc > 1)
        return melvoctl_usage_error("info: unexpected argument '%s'", argv[1]);
    return cmd_info(link);
}

/* ---------------------------------------------------------------- reg */

struct reg_args {
    bool write = false;
    bool single = false;
    unsigned long address = 0;
    unsigned long count = 1;
    unsigned long mux = 0;
    std::vector<uint8_t> data;
};

/* Parses `reg read|write ...` (argv[0] is "reg"); 0 or the usage error's status. */
int parse_reg(int argc, char **argv, reg_args &r)
{
    if (argc < 2)
        return melvoctl_usage_error("reg: say read or write");
    std::string verb = argv[1];
    if (verb != "read" && verb != "write")
        return melvoctl_usage_error("reg: '%s' is neither read nor write", argv[1]);
    r.write = verb == "write";
    const char *cmd = r.write ? "reg write" : "reg read";
    if (argc < 3)
        return melvoctl_usage_error("%s: no ADDR given", cmd);
    if (!melvoctl_parse_number(argv[2], 0xFFFF, &r.address))
        return melvoctl_usage_error("%s: ADDR '%s' is not a register address from 0 to 0xFFFF", cmd, argv[2]);
    for (int i = 3; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--mux" || (a == "--count" && !r.write)) {
            bool mux = a == "--mux";
            if (i + 1 >= argc)
                return melvoctl_usage_error("%s: %s needs a number", cmd, argv[i]);
            unsigned long &v = mux ? r.mux : r.count;
            if (!melvoctl_parse_number(argv[i + 1], mux ? 0xFF : 0xFFFF, &v) || (!mux && v == 0))
                return melvoctl_usage_error("%s: %s '%s' is not a number from %s", cmd, argv[i], argv[i + 1],
                                            mux ? "0 to 255" : "1 to 65535");
            i++;
        } else if (a == "--single" && r.write) {
            r.single = true;
        } else if (r.write && !(a.size() > 1 && a[0] == '-')) {
            unsigned long b = 0;
            if (!melvoctl_parse_number(argv[i], 0xFF, &b))
                return melvoctl_usage_error("reg write: '%s' is not a byte from 0 to 0xFF", argv[i]);
            r.data.push_back(static_cast<uint8_t>(b));
        } else {
            return melvoctl_usage_error("%s: unexpected argument '%s'", cmd, argv[i]);
        }
    }
    if (r.write && r.data.empty())
        return melvoctl_usage_error("reg write: no BYTE given");
    size_t n = r.write ? r.data.size() : r.count;
    if (r.address + n > 0x10000)
        return melvoctl_usage_error("%s: %zu registers from 0x%04lX run past address 0xFFFF", cmd, n, r.address);
    return 0;
}

void print_registers(unsigned long address, const std::vector<uint8_t> &values)
{
    for (size_t i = 0; i < values.size(); i++) {
        if (i % 16 == 0)
            fprintf(melvoctl_out, "%s0x%04lX:", i ? "\n" : "", address + i);
        fprintf(melvoctl_out, " %02X", values[i]);
    }
    fprintf(melvoctl_out, "\n");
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
            melvoctl_note("reading register 0x%04lX failed", r.address + off);
            return MELVOCTL_EXIT_FAILURE;
        }
    }
    print_registers(r.address, values);
    return 0;
}

/* More than one byte goes as one write record per register in bulk write
 * mode, flushed whenever the MCU's bulk buffer is full of records; with
 * --single each register is its own exchange, to compare the two. */
int reg_write(const reg_args &r)
{
    auto mux = static_cast<uint8_t>(r.mux);
    bool bulk = r.data.size() > 1 && !r.single;
    for (size_t i = 0; !bulk && i < r.data.size(); i++) {
        if (cnx_com_w(mux, static_cast<uint16_t>(r.address + i), r.data[i]) != 0) {
            melvoctl_note("writing register 0x%04lX failed", r.address + i);
            return MELVOCTL_EXIT_FAILURE;
        }
    }
    for (size_t off = 0; bulk && off < r.data.size(); off += SPI_BULK_MAX_RECORDS) {
        size_t n = std::min<size_t>(SPI_BULK_MAX_RECORDS, r.data.size() - off);
        if (cnx_com_set_write_mode(1) != 0)
            return MELVOCTL_EXIT_FAILURE;
        for (size_t i = 0; i < n; i++) {
            if (cnx_com_w(mux, static_cast<uint16_t>(r.address + off + i), r.data[off + i]) != 0) {
                melvoctl_note("queueing register 0x%04lX failed", r.address + off + i);
                cnx_com_flush();
                return MELVOCTL_EXIT_FAILURE;
            }
        }
        if (cnx_com_flush() != 0) {
            melvoctl_note("bulk write from 0x%04lX failed", r.address + off);
            return MELVOCTL_EXIT_FAILURE;
        }
    }
    fprintf(melvoctl_out, "wrote %zu register%s from 0x%04lX\n", r.data.size(), r.data.size() == 1 ? "" : "s",
            r.address);
    return 0;
}

int melvoctl_reg(melvoctl_link &link, int argc, char **argv)
{
    reg_args r;
    if (int status = parse_reg(argc, argv, r))
        return status;
    if (melvoctl_open(link) != 0)
        return MELVOCTL_EXIT_FAILURE;
    return melvoctl_close(r.write ? reg_write(r) : reg_read(r));
}

} // namespace

namespace {

/* The usage of each command and subcommand, for COMMAND ... --help. */
struct command_help {
    const char *words;
    const char *text;
};

const command_help command_helps[] = {
    {"info", "usage: melvoctl [LINK] info\n"
             "\n"
             "Opens the link and shows the MCU's version, identity, time and temperature\n"
             "(over SPI: the link and its largest burst; no temperature), then closes it.\n"},
    {"reg read", "usage: melvoctl [LINK] reg read ADDR [--count N] [--mux M]\n"
                 "\n"
                 "Reads N registers (1 to 65535, default 1) from ADDR (0 to 0xFFFF) at mux\n"
                 "target M (default 0) and prints them 16 to a line.\n"},
    {"reg write", "usage: melvoctl [LINK] reg write ADDR BYTE... [--mux M] [--single]\n"
                  "\n"
                  "Writes the bytes to consecutive registers from ADDR. More than one byte goes\n"
                  "in bulk write mode, or with --single one exchange per register.\n"},
    {"reg", "usage: melvoctl [LINK] reg read ADDR [--count N] [--mux M]\n"
            "       melvoctl [LINK] reg write ADDR BYTE... [--mux M] [--single]\n"
            "\n"
            "Reads or writes concentrator registers (melvoctl reg read --help,\n"
            "melvoctl reg write --help).\n"},
    {"radio setup", "usage: melvoctl [--spi PATH | --virtual] radio setup --radio 0|1 --type 1|2 --freq HZ\n"
                    "                [--clkout 0|1] [--disable]\n"
                    "\n"
                    "Sets an olvex radio up on a frequency and waits for its PLL to lock.\n"
                    "Type 1 takes 0 to 511999999 Hz, type 2 0 to 1023999999 Hz. --clkout names\n"
                    "the radio that drives the clock output (default 0); --disable leaves the\n"
                    "radio off.\n"},
    {"radio field read", "usage: melvoctl [--spi PATH | --virtual] radio field read FIELD [--radio 0|1]\n"
                         "\n"
                         "Reads one olvex field (0 to 50) of radio 0 (default) or 1.\n"},
    {"radio field write", "usage: melvoctl [--spi PATH | --virtual] radio field write FIELD VALUE [--radio 0|1]\n"
                          "\n"
                          "Writes one olvex field (0 to 50), checked by reading it back. VALUE must fit\n"
                          "the field's width; a value that does not is refused before anything is sent.\n"},
    {"radio field", "usage: melvoctl [--spi PATH | --virtual] radio field read FIELD [--radio 0|1]\n"
                    "       melvoctl [--spi PATH | --virtual] radio field write FIELD VALUE [--radio 0|1]\n"},
    {"radio", "usage: melvoctl [--spi PATH | --virtual] radio setup --radio 0|1 --type 1|2 --freq HZ\n"
              "                [--clkout 0|1] [--disable]\n"
              "       melvoctl [--spi PATH | --virtual] radio field read FIELD [--radio 0|1]\n"
              "       melvoctl [--spi PATH | --virtual] radio field write FIELD VALUE [--radio 0|1]\n"
              "\n"
              "The register radios are reached over SPI only (--spi before or after the\n"
              "command).\n"},
    {"drenn cmd", "usage: melvoctl [LINK] drenn cmd OPCODE [BYTE...] [--read] [--mux N]\n"
                  "\n"
                  "Sends one command (OPCODE and up to 65535 parameter bytes) to the drenn at\n"
                  "mux target N (default 1); --read prints the bytes it sent back.\n"},
    {"drenn", "usage: melvoctl [LINK] drenn cmd OPCODE [BYTE...] [--read] [--mux N]\n"},
    {"kesto bringup", "usage: melvoctl kesto bringup --freq HZ [--bandwidth 125|250] [--usb PATH | --kesto-spi PATH]\n"
                      "\n"
                      "Brings the auxiliary radio up: patch image, calibration, set-up, receiver\n"
                      "tuning on HZ.\n"},
    {"kesto lbt", "usage: melvoctl kesto lbt --freq HZ --scan-time 128|5000 --threshold DBM\n"
                  "                [--usb PATH | --kesto-spi PATH]\n"
                  "\n"
                  "Brings the auxiliary radio up on HZ and runs listen-before-talk: the\n"
                  "channel is listened to for the scan time against the threshold.\n"},
    {"kesto scan", "usage: melvoctl kesto scan --freq HZ --bandwidth 125|250 --nb-scan N [--rssi-offset DB]\n"
                   "                [--csv | --svg FILE] [--timeout MS] [--usb PATH | --kesto-spi PATH]\n"
                   "\n"
                   "Spectral scan: the 33 levels and their counts, as a chart, as CSV, or as\n"
                   "an SVG bar chart written to FILE.\n"},
    {"kesto sweep", "usage: melvoctl kesto sweep --from HZ --to HZ --step HZ [--nb-scan N] [--bandwidth 125|250]\n"
                    "                [--rssi-offset DB] [--csv | --svg FILE] [--timeout MS]\n"
                    "                [--usb PATH | --kesto-spi PATH]\n"
                    "\n"
                    "Band sweep: a scan of N samples (default 2000) on each channel from --from\n"
                    "to --to, --step apart (at most 1000 channels), at 125 kHz unless told\n"
                    "otherwise: a heat map of frequency against level, as CSV, or as an SVG\n"
                    "picture written to FILE. ^C keeps what was measured and exits 130.\n"},
    {"kesto", "usage: melvoctl kesto bringup|lbt|scan|sweep OPTIONS [--usb PATH | --kesto-spi PATH]\n"
              "\n"
              "The auxiliary radio, through the MCU (--usb) or on its own spidev device\n"
              "(--kesto-spi); melvoctl kesto bringup --help, lbt --help, scan --help,\n"
              "sweep --help.\n"},
};

/* The usage of the command words argv[0..] name, longest first; null if
 * the arguments hold no --help. */
const char *command_help_text(int argc, char **argv)
{
    bool asked = false;
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)
        asked = asked || strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0;
    if (!asked)
        return nullptr;
    std::string words = argv[0];
    std::vector<std::string> prefixes{words};
    for (int i = 1; i < argc && i < 3 && argv[i][0] != '-'; i++) {
        words += std::string(" ") + argv[i];
        prefixes.push_back(words);
    }
    for (auto p = prefixes.rbegin(); p != prefixes.rend(); ++p)
        for (const command_help &h : command_helps)
            if (*p == h.words)
                return h.text;
    return nullptr;
}

int run_command(melvoctl_link &link, int argc, char **argv)
{
    std::string cmd = argv[0];
    if (cmd != "jit" && cmd != "dac") {
        if (const char *help = command_help_text(argc, argv)) {
            fputs(help, melvoctl_out);
            return 0;
        }
    }
    if (cmd == "info")
        return melvoctl_info(link, argc, argv);
    if (cmd == "reg")
        return melvoctl_reg(link, argc, argv);
    if (cmd == "jit")
        return melvoctl_jit(argc, argv);
    if (cmd == "radio")
        return melvoctl_radio(argc, argv, link.com_type, link.path);
    if (cmd == "drenn")
        return melvoctl_drenn(argc, argv, link.com_type, link.path);
    if (cmd == "kesto")
        return melvoctl_kesto(argc, argv, link.com_type, link.path);
    if (cmd == "dac")
        return melvoctl_dac(argc, argv);
    if (cmd == "detect")
        return melvoctl_detect(argc, argv, link.path);
    return melvoctl_usage_error("unknown command '%s'", argv[0]);
}

/* Parses the options before the command word; -1 when they are good, else
 * the exit status (0 after --help or --version). */
int parse_main_options(int argc, char **argv, melvoctl_link &link, int &i)
{
    for (i = 1; i < argc && argv[i][0] == '-'; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(usage_text, melvoctl_out);
            return 0;
        }
        if (a == "--version") {
            /* The tool, and the library it runs with (a shared one may be newer). */
            fprintf(melvoctl_out, "melvoctl %s\nlibmelvo %s\n", MELVO_VERSION_TEXT, melvo_version());
            return 0;
        }
        if (a == "-q" || a == "--quiet") {
            set_quiet();
        } else if (a == "--usb" || a == "--spi" || a == "--virtual") {
            bool virt = a == "--virtual";
            if (!virt && (i + 1 >= argc || argv[i + 1][0] == '\0'))
                return melvoctl_usage_error("%s needs a PATH", argv[i]);
            if (link.path != nullptr || melvoctl_virtual)
                return melvoctl_usage_error("%s: give one --usb PATH, --spi PATH or --virtual, not two", argv[i]);
            if (virt) {
                melvoctl_virtual = true;
                continue;
            }
            link.com_type = a == "--usb" ? CNX_COM_USB : CNX_COM_SPI;
            link.path = argv[++i];
        } else {
            return melvoctl_usage_error("unknown option '%s'", argv[i]);
        }
    }
    if (i >= argc)
        return melvoctl_usage_error("no command given (info, detect, reg, jit, radio, drenn, kesto or dac)");
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    split_output();
    melvoctl_link link{CNX_COM_USB, nullptr};
    int i = 1;
    int status = parse_main_options(argc, argv, link, i);
    if (status < 0)
        status = run_command(link, argc - i, argv + i);
    return melvoctl_output_close(status);
}
