/*
 * melvoctl's table of commands (see melvoctl_commands.h) and what is made
 * from it: the usage list, the commands' --help, and the completion's words.
 */
#include "melvoctl_commands.h"

#include "melvoctl_dac.h"
#include "melvoctl_detect.h"
#include "melvoctl_info.h"
#include "melvoctl_jit.h"
#include "melvoctl_kesto.h"
#include "melvoctl_radio.h"
#include "melvoctl_reg.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

/* detect takes the link melvoctl's options gave as a path of its own. */
int run_detect(melvoctl_link &link, int argc, char **argv)
{
    // Only the path goes on to detect: link.com_type is dropped, so --usb PATH and --spi PATH
    // reach it alike, and a null path means neither was given. --virtual does not get this far,
    // because detect's row has it in neither of its link masks and take_command_words refuses it.
    return melvoctl_detect(argc, argv, link.path);
}

// Short names for the table's two mask columns. The first, links, holds the link options a command
// can use, and completion offers them. The second, passed, holds options that take_command_words
// also lets through but completion does not offer, so the command itself has to deal with them:
// --usb for radio is one. An option in neither mask ends in a usage error before the command runs.
constexpr unsigned kAny = MELVOCTL_LINK_ANY;
constexpr unsigned kUsb = MELVOCTL_LINK_USB;
constexpr unsigned kSpi = MELVOCTL_LINK_SPI;
constexpr unsigned kVirtual = MELVOCTL_LINK_VIRTUAL;

// A row with a run function is a command that can be dispatched. A row without one describes a
// subcommand, is found by its full words joined with single spaces, and has its link masks
// ignored. Null usage keeps a row out of the usage list; null help on a command leaves --help to
// its run function. A command's why may be null only if links and passed together cover every link
// option, since the refusal prints it with %s. Row order is also the order of the usage list and
// of completion.
const melvoctl_command commands[] = {
    {"info", melvoctl_info, "[--json]",
     "open the link, show the MCU's version, status and\ntemperature (over SPI: a register read back), close",
     "usage: melvoctl [LINK] info [--json]\n"
     "\n"
     "Opens the link and shows the MCU's version, identity, time and temperature\n"
     "(over SPI: the link, its largest burst and the concentrator's register\n"
     "0x0000 read back; no temperature), then closes it. --json prints the same\n"
     "facts as one JSON object.\n",
     "--json", kAny, 0, nullptr},
    {"reg", melvoctl_reg, nullptr, nullptr,
     "usage: melvoctl [LINK] reg read ADDR [--count N] [--mux M] [--json]\n"
     "       melvoctl [LINK] reg write ADDR BYTE... [--mux M] [--single]\n"
     "\n"
     "Reads or writes concentrator registers (melvoctl reg read --help,\n"
     "melvoctl reg write --help).\n",
     "", kAny, 0, nullptr},
    {"reg read", nullptr, "ADDR [--count N] [--mux M] [--json]", "read N registers (default 1) from ADDR",
     "usage: melvoctl [LINK] reg read ADDR [--count N] [--mux M] [--json]\n"
     "\n"
     "Reads N registers (1 to 32768, default 1) from ADDR (0 to 0x7FFF: the\n"
     "concentrator's addresses are 15 bits) at mux target M (default 0) and prints\n"
     "them 16 to a line; --json prints them as one JSON object.\n",
     "--count=N --mux=N --json", 0, 0, nullptr},
    {"reg write", nullptr, "ADDR BYTE... [--mux M] [--single]",
     "write bytes to consecutive registers from ADDR;\nmore than one byte goes in bulk write mode, or\nwith "
     "--single one exchange per register",
     "usage: melvoctl [LINK] reg write ADDR BYTE... [--mux M] [--single]\n"
     "\n"
     "Writes the bytes to consecutive registers from ADDR (0 to 0x7FFF). More than\n"
     "one byte goes in bulk write mode, or with --single one exchange per register.\n",
     "--mux=N --single", 0, 0, nullptr},
    {"jit", melvoctl_jit, "--trace FILE|- [--start US] [--step US]",
     "replay a downlink trace through the queue\n(melvoctl jit --help)", nullptr,
     "--trace=@file --start=N --step=N", 0, 0, "jit replays a trace through the queue, on no board"},
    {"radio", melvoctl_radio, nullptr, nullptr,
     "usage: melvoctl [--spi PATH | --virtual] radio setup --radio 0|1 --type 1|2 --freq HZ\n"
     "                [--clkout 0|1] [--disable]\n"
     "       melvoctl [--spi PATH | --virtual] radio field read FIELD [--radio 0|1]\n"
     "       melvoctl [--spi PATH | --virtual] radio field write FIELD VALUE [--radio 0|1]\n"
     "\n"
     "The register radios are reached over SPI only (--spi before or after the\n"
     "command).\n",
     "", kSpi | kVirtual, kUsb, nullptr},
    {"radio setup", nullptr, "--radio 0|1 --type 1|2 --freq HZ [--clkout 0|1] [--disable]",
     "set an olvex radio up on a frequency and wait for\nits PLL to lock (--clkout: the radio that drives\nthe "
     "clock output, default 0)",
     "usage: melvoctl [--spi PATH | --virtual] radio setup --radio 0|1 --type 1|2 --freq HZ\n"
     "                [--clkout 0|1] [--disable]\n"
     "\n"
     "Sets an olvex radio up on a frequency and waits for its PLL to lock.\n"
     "Type 1 takes 0 to 511999999 Hz, type 2 0 to 1023999999 Hz. --clkout names\n"
     "the radio that drives the clock output (default 0); --disable leaves the\n"
     "radio off.\n",
     "--radio=0|1 --type=1|2 --freq=N --clkout=0|1 --disable", 0, 0, nullptr},
    {"radio field", nullptr, nullptr, nullptr,
     "usage: melvoctl [--spi PATH | --virtual] radio field read FIELD [--radio 0|1]\n"
     "       melvoctl [--spi PATH | --virtual] radio field write FIELD VALUE [--radio 0|1]\n",
     "", 0, 0, nullptr},
    {"radio field read", nullptr, "FIELD [--radio 0|1]", "read one olvex field (0 to 50)",
     "usage: melvoctl [--spi PATH | --virtual] radio field read FIELD [--radio 0|1]\n"
     "\n"
     "Reads one olvex field (0 to 50) of radio 0 (default) or 1.\n",
     "--radio=0|1", 0, 0, nullptr},
    {"radio field write", nullptr, "FIELD VALUE [--radio 0|1]",
     "write one olvex field, checked by reading it back",
     "usage: melvoctl [--spi PATH | --virtual] radio field write FIELD VALUE [--radio 0|1]\n"
     "\n"
     "Writes one olvex field (0 to 50), checked by reading it back. VALUE must fit\n"
     "the field's width; a value that does not is refused before anything is sent.\n",
     "--radio=0|1", 0, 0, nullptr},
    {"drenn", melvoctl_drenn, nullptr, nullptr,
     "usage: melvoctl [LINK] drenn cmd OPCODE [BYTE...] [--read] [--mux N]\n", "", kAny, 0, nullptr},
    {"drenn cmd", nullptr, "OPCODE [BYTE...] [--read] [--mux N]",
     "send one command to the drenn at mux target N\n(default 1); --read prints the bytes it sent back",
     "usage: melvoctl [LINK] drenn cmd OPCODE [BYTE...] [--read] [--mux N]\n"
     "\n"
     "Sends one command (OPCODE and up to 65535 parameter bytes) to the drenn at\n"
     "mux target N (default 1); --read prints the bytes it sent back.\n",
     "--read --mux=N", 0, 0, nullptr},
    {"kesto", melvoctl_kesto, nullptr, nullptr,
     "usage: melvoctl kesto bringup|lbt|scan|sweep OPTIONS [--usb PATH | --kesto-spi PATH]\n"
     "\n"
     "The auxiliary radio, through the MCU (--usb) or on its own spidev device\n"
     "(--kesto-spi); melvoctl kesto bringup --help, lbt --help, scan --help,\n"
     "sweep --help.\n",
     "--kesto-spi=@spi", kUsb | kVirtual, kSpi, nullptr},
    {"kesto bringup", nullptr, "--freq HZ [--bandwidth 125|250]",
     "bring the auxiliary radio up: patch, calibrate, tune",
     "usage: melvoctl kesto bringup --freq HZ [--bandwidth 125|250] [--usb PATH | --kesto-spi PATH]\n"
     "\n"
     "Brings the auxiliary radio up: patch image, calibration, set-up, receiver\n"
     "tuning on HZ.\n",
     "--freq=N --bandwidth=125|250", 0, 0, nullptr},
    {"kesto lbt", nullptr, "--freq HZ --scan-time 128|5000 --threshold DBM", "listen before talk on a channel",
     "usage: melvoctl kesto lbt --freq HZ --scan-time 128|5000 --threshold DBM\n"
     "                [--usb PATH | --kesto-spi PATH]\n"
     "\n"
     "Brings the auxiliary radio up on HZ and runs listen-before-talk: the\n"
     "channel is listened to for the scan time against the threshold.\n",
     "--freq=N --scan-time=128|5000 --threshold=N", 0, 0, nullptr},
    {"kesto scan", nullptr,
     "--freq HZ --bandwidth 125|250 --nb-scan N [--rssi-offset DB]\n             [--csv | --svg FILE] [--timeout MS]",
     "spectral scan: 33 levels and their counts",
     "usage: melvoctl kesto scan --freq HZ --bandwidth 125|250 --nb-scan N [--rssi-offset DB]\n"
     "                [--csv | --svg FILE] [--timeout MS] [--usb PATH | --kesto-spi PATH]\n"
     "\n"
     "Spectral scan: the 33 levels and their counts, as a chart, as CSV, or as\n"
     "an SVG bar chart written to FILE.\n",
     "--freq=N --bandwidth=125|250 --nb-scan=N --rssi-offset=N --csv --svg=@file --timeout=N", 0, 0, nullptr},
    {"kesto sweep", nullptr,
     "--from HZ --to HZ --step HZ [--nb-scan N] [--bandwidth 125|250]\n              [--rssi-offset DB] [--csv | "
     "--svg FILE] [--timeout MS]",
     "a scan on each channel of a band: a heat map of\nfrequency against level; ^C keeps what was\nmeasured and "
     "exits 130",
     "usage: melvoctl kesto sweep --from HZ --to HZ --step HZ [--nb-scan N] [--bandwidth 125|250]\n"
     "                [--rssi-offset DB] [--csv | --svg FILE] [--timeout MS]\n"
     "                [--usb PATH | --kesto-spi PATH]\n"
     "\n"
     "Band sweep: a scan of N samples (default 2000) on each channel from --from\n"
     "to --to, --step apart (at most 1000 channels), at 125 kHz unless told\n"
     "otherwise: a heat map of frequency against level, as CSV, or as an SVG\n"
     "picture written to FILE. ^C keeps what was measured and exits 130.\n",
     "--from=N --to=N --step=N --bandwidth=125|250 --nb-scan=N --rssi-offset=N --csv --svg=@file --timeout=N", 0, 0,
     nullptr},
    {"dac", melvoctl_dac, "[--i2c PATH] [--addr ADDR] configure",
     "configure the board's AD5338R converter on an I2C\nbus (default /dev/i2c-1); see dac --help", nullptr,
     "--i2c=@i2c --addr=N", kVirtual, 0, "the DAC is reached on its I2C bus (--i2c PATH)"},
    {"dac configure", nullptr, nullptr, nullptr, nullptr, "", 0, 0, nullptr},
    {"detect", run_detect, "[--sys DIR] [--json | --udev-rule] [PATH...]",
     "list the boards' serial ports, spidev nodes and\nI2C buses, and what was tried on each: a PING to\nUSB "
     "CDC-ACM ports only (see detect --help)",
     nullptr, "--sys=@dir --json --udev-rule", 0, kUsb | kSpi,
     "detect looks at every node itself; give PATHs after detect"},
};

/* melvoctl itself: the options before the command word. */
const char *const global_options = "--usb=@tty --spi=@spi --virtual -q --quiet --help --version";

// Fixed text, not made from the table: an option added to global_options must be written into the
// head or the tail by hand as well.
const char *const usage_head = "usage: melvoctl [--usb PATH | --spi PATH | --virtual] [-q] COMMAND [ARGS]\n"
                               "       melvoctl --help | --version\n"
                               "\n"
                               "commands:\n";

// Repeats facts that are decided elsewhere: the exit statuses are MELVOCTL_EXIT_FAILURE and
// MELVOCTL_EXIT_USAGE, and the default paths come from usual_node(). A change there has to be made
// here too.
const char *const usage_tail =
    "\n"
    "  --usb PATH    the board's MCU serial port (e.g. /dev/ttyACM0)\n"
    "  --spi PATH    the concentrator's spidev device (e.g. /dev/spidev0.0)\n"
    "  --virtual     a virtual board of melvo-sim, started for this command only\n"
    "  -q, --quiet   keep only the library's ERROR and WARNING lines\n"
    "  --version     print melvoctl's version\n"
    "  without a link option: under 'melvo-sim run', its board; otherwise the\n"
    "  board's usual port, /dev/ttyACM0 (/dev/spidev0.0 for radio), and a failure\n"
    "  when it is absent\n"
    "  (the link options may also come after the command word; radio reaches the\n"
    "  register radios over --spi only; kesto commands take --usb PATH, through the\n"
    "  MCU, or --kesto-spi PATH, the kesto's own spidev device, e.g. /dev/spidev0.1)\n"
    "\n"
    "Every command answers --help with its own usage.\n"
    "Numbers are decimal, or hexadecimal after 0x (010 is ten). Results go to\n"
    "standard output, the library's lines and melvoctl's notes to standard error.\n"
    "exit status: 0 success, 1 failure (also when the results could not all be\n"
    "written), 2 usage error\n";

/* The column where the summaries of the usage list begin. */
constexpr size_t kSummaryColumn = 39;

// Compares the whole string, so "radio field" finds its own row and neither "radio" nor "radio
// field read". The pointer leads into the static table and stays valid for the whole run; null
// means that no row has these words.
const melvoctl_command *row_of(const std::string &words)
{
    for (const melvoctl_command &c : commands)
        if (words == c.words)
            return &c;
    return nullptr;
}

// Empty parts are dropped, so repeated, leading or trailing separators leave no trace, and a null
// or empty text gives an empty vector. Callers rely on this for rows whose summary or options are
// null or "".
std::vector<std::string> split(const char *text, char by)
{
    std::vector<std::string> parts;
    std::string part;
    for (const char *p = text; p != nullptr && *p != '\0'; p++) {
        if (*p == by) {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part += *p;
        }
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

/* ---------------------------------------------------------------- completion */

/* One option of a row's list: its name and what its value is ("" none). */
struct option_spec {
    // The value is in one of three forms: a kind that begins with '@' ("@file"), choices joined by
    // '|' ("125|250"), or a placeholder such as "N". print_values tells them apart.
    std::string name, value;
};

// Turns a row's option string into specs: "--mux=N --json" becomes {"--mux", "N"} and {"--json",
// ""}. Spaces separate the options, so neither a name nor a value in the table may contain one.
std::vector<option_spec> options_of(const char *list)
{
    std::vector<option_spec> specs;
    for (const std::string &word : split(list, ' ')) {
        size_t eq = word.find('=');
        specs.push_back(eq == std::string::npos ? option_spec{word, ""}
                                                : option_spec{word.substr(0, eq), word.substr(eq + 1)});
    }
    return specs;
}

// Takes a row's links mask, not its passed mask. The value kinds must stay the same as those of
// --usb and --spi in global_options, so that completion answers alike before and after the command
// word.
void add_link_options(unsigned links, std::vector<option_spec> &specs)
{
    if (links & MELVOCTL_LINK_USB)
        specs.push_back({"--usb", "@tty"});
    if (links & MELVOCTL_LINK_SPI)
        specs.push_back({"--spi", "@spi"});
    if (links & MELVOCTL_LINK_VIRTUAL)
        specs.push_back({"--virtual", ""});
}

/* The options that may stand after `path` ("" before the command word):
 * its own, its parents', the command's link options and --help. */
std::vector<option_spec> options_at(const std::string &path)
{
    // global_options already lists the link options and --help, so nothing is added to it here.
    if (path.empty())
        return options_of(global_options);
    std::vector<option_spec> specs;
    std::string words;
    // Looks up each longer prefix of the path in turn and collects the options of every row found.
    // For "kesto lbt", the row "kesto" gives --kesto-spi and then the link options --usb and
    // --virtual, and the row "kesto lbt" adds --freq, --scan-time and --threshold.
    for (const std::string &w : split(path.c_str(), ' ')) {
        words += (words.empty() ? "" : " ") + w;
        const melvoctl_command *row = row_of(words);
        if (row == nullptr)
            continue;
        for (const option_spec &s : options_of(row->options))
            specs.push_back(s);
        // Only the command's own row has meaningful link masks, so the link options are added
        // once, however deep the path goes.
        if (row->run != nullptr)
            add_link_options(row->links, specs);
    }
    specs.push_back({"--help", ""});
    return specs;
}

/* The words one step below `path`: the commands, or its subcommands. */
std::vector<std::string> words_below(const std::string &path)
{
    std::vector<std::string> below;
    // The trailing space makes the match end at a word boundary and keeps the row of `path` itself
    // out. An empty path gives an empty prefix, which every row matches.
    std::string prefix = path.empty() ? "" : path + " ";
    for (const melvoctl_command &c : commands) {
        std::string w = c.words;
        if (w.compare(0, prefix.size(), prefix) != 0 || w.size() == prefix.size())
            continue;
        std::string rest = w.substr(prefix.size());
        // A space in the rest means the row lies more than one step down. Below "radio", the row
        // "radio field read" leaves "field read" and is skipped, while "radio field" gives
        // "field".
        if (rest.find(' ') != std::string::npos)
            continue;
        // Keeps a word from being offered twice if two rows should lead to it.
        bool seen = false;
        for (const std::string &b : below)
            seen = seen || b == rest;
        if (!seen)
            below.push_back(rest);
    }
    return below;
}

// The result points into specs, so it is good only while that vector lives and is not changed.
// Null means that the option is not known at this place.
const option_spec *find_option(const std::vector<option_spec> &specs, const std::string &name)
{
    for (const option_spec &s : specs)
        if (s.name == name)
            return &s;
    return nullptr;
}

void print_values(const std::string &value)
{
    // A kind such as "@tty" is printed as it stands, and what to offer for it is left to the one
    // who asked.
    if (value[0] == '@') {
        fprintf(melvoctl_out, "%s\n", value.c_str());
        return;
    }
    std::vector<std::string> choices = split(value.c_str(), '|');
    // A single part is a placeholder, not a choice: "N" prints "@none", while "125|250" prints 125
    // and 250 on a line each.
    if (choices.size() < 2) {
        fprintf(melvoctl_out, "@none\n");
        return;
    }
    for (const std::string &c : choices)
        fprintf(melvoctl_out, "%s\n", c.c_str());
}

} // namespace

// The count covers all rows, those of subcommands included, so a caller that wants only commands
// must test run.
const melvoctl_command *melvoctl_commands(size_t *count)
{
    *count = sizeof commands / sizeof commands[0];
    return commands;
}

// Subcommand rows are held back by the test on run: a single argument "reg read", quoted in the
// shell, finds a row but still counts as an unknown command. A non-null result therefore always
// has a run function to call.
const melvoctl_command *melvoctl_command_named(const char *word)
{
    const melvoctl_command *row = row_of(word);
    return row != nullptr && row->run != nullptr ? row : nullptr;
}

// Prints one entry for each row with a usage, its summary beginning at kSummaryColumn. A usage
// that is too long, or has a line break of its own, gets its summary on the next line.
void melvoctl_print_usage(FILE *out)
{
    fputs(usage_head, out);
    for (const melvoctl_command &c : commands) {
        if (c.usage == nullptr)
            continue;
        std::string line = std::string("  ") + c.words + (c.usage[0] != '\0' ? " " : "") + c.usage;
        std::vector<std::string> summary = split(c.summary, '\n');
        // The size must be below the column, not equal to it, so that at least one space parts
        // usage from summary. "  info [--json]" has 15 characters and gets 24 spaces to reach
        // column 39.
        if (line.find('\n') == std::string::npos && line.size() < kSummaryColumn)
            line += std::string(kSummaryColumn - line.size(), ' ');
        else
            line += "\n" + std::string(kSummaryColumn, ' ');
        fprintf(out, "%s%s\n", line.c_str(), summary.empty() ? "" : summary[0].c_str());
        // Further summary lines are indented to the same column, so the breaks written in the
        // table keep the text aligned.
        for (size_t i = 1; i < summary.size(); i++)
            fprintf(out, "%s%s\n", std::string(kSummaryColumn, ' ').c_str(), summary[i].c_str());
    }
    fputs(usage_tail, out);
}

// Joins the names for the "no command given" error, with commas and an " or " before the last:
// "info, reg, ... dac or detect". A lone name would get no separator, as the first index is tested
// first.
std::string melvoctl_command_list()
{
    std::vector<std::string> names;
    for (const melvoctl_command &c : commands)
        if (c.run != nullptr)
            names.push_back(c.words);
    std::string list;
    for (size_t i = 0; i < names.size(); i++)
        list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return list;
}

// Returns the help text of the most specific row that the words name, or null when help was not
// asked for or the command answers --help itself, as jit, dac and detect do. run_command calls
// this before run, so "reg write 0 1 --help" prints help and writes nothing.
const char *melvoctl_command_help(int argc, char **argv)
{
    bool asked = false;
    // A --help after "--" is an argument like any other and does not count.
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)
        asked = asked || strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0;
    const melvoctl_command *own = melvoctl_command_named(argv[0]);
    if (!asked || own == nullptr || own->help == nullptr)
        return nullptr;
    std::string words = argv[0];
    std::vector<std::string> prefixes{words};
    // Two words after the command are enough for the deepest rows, such as "radio field read".
    // Gathering stops at the first option; link options do not get in the way, since
    // take_command_words has already removed them.
    for (int i = 1; i < argc && i < 3 && argv[i][0] != '-'; i++) {
        words += std::string(" ") + argv[i];
        prefixes.push_back(words);
    }
    // Tries the longest prefix first, so that arguments fall away: "reg read 0x10" has no row, and
    // "reg read" supplies the help. The command's own row is the last one tried and is known to
    // have help.
    for (auto p = prefixes.rbegin(); p != prefixes.rend(); ++p)
        if (const melvoctl_command *row = row_of(*p); row != nullptr && row->help != nullptr)
            return row->help;
    return nullptr;
}

// Treats every word in argv as finished and prints what may come next, one entry to a line. `path`
// holds the command words recognised so far; with no words at all, the answer is the global
// options and the commands. No board is opened.
int melvoctl_complete(int argc, char **argv)
{
    std::string path;
    for (int i = 0; i < argc; i++) {
        std::string word = argv[i];
        // Worked out anew for each word, because the path may have grown: --kesto-spi, for one, is
        // known only once "kesto" has been seen.
        std::vector<option_spec> specs = options_at(path);
        if (const option_spec *s = find_option(specs, word); s != nullptr && !s->value.empty()) {
            // An option that takes a value and stands last is waiting for that value, so only its
            // values are printed.
            if (i + 1 == argc) {
                print_values(s->value);
                return 0;
            }
            // Skips the option's value, so that a file named "info", for example, is not taken for
            // a command word.
            i++;
            continue;
        }
        // Options without a value and unknown ones leave the path as it is.
        if (word.empty() || word[0] == '-')
            continue;
        // Built before the loop, so that the word is appended to the old path once. A word that
        // names no subcommand, such as the address in "reg read 0x10", leaves the path where it
        // was.
        std::string deeper = path.empty() ? word : path + " " + word;
        for (const std::string &w : words_below(path))
            if (w == word)
                path = deeper;
    }
    // Options come first, then the words one step down. After "radio" this prints --spi, --virtual
    // and --help, then setup and field; --usb is absent because radio's row has it only in passed.
    for (const option_spec &s : options_at(path))
        fprintf(melvoctl_out, "%s\n", s.name.c_str());
    for (const std::string &w : words_below(path))
        fprintf(melvoctl_out, "%s\n", w.c_str());
    return 0;
}
