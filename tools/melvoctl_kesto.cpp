// melvoctl kesto: the auxiliary radio from the command line.
//
//   bringup --freq HZ [--bandwidth 125|250]
//   lbt     --freq HZ --scan-time 128|5000 --threshold DBM
//   scan    --freq HZ --bandwidth 125|250 --nb-scan N [--rssi-offset DB]
//           [--csv | --svg FILE] [--timeout MS]
//
// each with --usb PATH (through the concentrator's MCU) or --kesto-spi PATH
// (the kesto's own spidev device); with neither, a virtual board is started
// in this process and its kesto is reached through the MCU.
//
// Every command brings the kesto up first (connect, patch image, image
// calibration, set-up, tuning). Over USB the patch image goes in bulk write
// mode, as many records per exchange as the MCU's bulk buffer takes, instead
// of one exchange per word. Results go to standard output (the bring-up's
// own lines only for `bringup`); the library's lines, which it prints on
// standard output, are sent to standard error here so that a CSV or a chart
// can be piped on.
#include "melvoctl.h"
#include "melvoctl_kesto.h"

#include "kesto_bulk_load.h"

#include "kesto_com.h"
#include "melvo_com.h"
#include "melvo_kesto.h"
#include "melvo_mcu.h"
#include "vboard.h"
#include "vkesto.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kExitFailure = 1;
constexpr const char *kVirtualKestoSpi = "/dev/spidev0.1";
constexpr unsigned kPollMs = 10;

struct kesto_args {
    std::string verb;
    int com_type = CNX_COM_USB;
    const char *path = nullptr; /* null: the virtual board */
    bool has_freq = false;
    uint32_t freq = 0;
    uint8_t bandwidth = 4; /* library code: 4 = 125 kHz, 5 = 250 kHz */
    bool has_bandwidth = false;
    bool has_scan_time = false;
    uint32_t scan_time = 0;
    bool has_threshold = false;
    int8_t threshold = 0;
    bool has_nb_scan = false;
    uint16_t nb_scan = 0;
    int8_t rssi_offset = 0;
    bool csv = false;
    const char *svg = nullptr;
    uint32_t timeout_ms = 10000;
};

/* The usage error's two lines. */
int usage_error(const std::string &what)
{
    return melvoctl_usage_error("%s", what.c_str());
}

/* Decimal, or hexadecimal after 0x; a leading zero is still decimal. */
bool parse_unsigned(const char *text, unsigned long long max, unsigned long long &out)
{
    if (text == nullptr || *text == '\0')
        return false;
    int base = 10;
    const char *digits = text;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text + 2;
    }
    if (*digits == '\0')
        return false;
    for (const char *c = digits; *c != '\0'; c++) {
        const bool ok = base == 16 ? isxdigit(static_cast<unsigned char>(*c)) : isdigit(static_cast<unsigned char>(*c));
        if (!ok)
            return false;
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = strtoull(digits, &end, base);
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    out = v;
    return true;
}

bool parse_signed(const char *text, long long min, long long max, long long &out)
{
    if (text == nullptr)
        return false;
    const bool negative = text[0] == '-';
    unsigned long long magnitude = 0;
    if (!parse_unsigned(negative ? text + 1 : text, static_cast<unsigned long long>(max) + 1, magnitude))
        return false;
    const long long v = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    if (v < min || v > max)
        return false;
    out = v;
    return true;
}

/* Parses the words after "kesto"; an empty result, or the usage error. */
std::string parse(int argc, char **argv, kesto_args &a)
{
    if (argc < 2)
        return "kesto: say bringup, lbt or scan";
    a.verb = argv[1];
    if (a.verb != "bringup" && a.verb != "lbt" && a.verb != "scan")
        return "kesto: unknown command '" + a.verb + "'";
    const std::string k = "kesto " + a.verb + ": ";
    for (int i = 2; i < argc; i++) {
        const std::string o = argv[i];
        const bool takes_value = o == "--usb" || o == "--kesto-spi" || o == "--freq" || o == "--bandwidth" ||
                                 o == "--scan-time" || o == "--threshold" || o == "--nb-scan" ||
                                 o == "--rssi-offset" || o == "--svg" || o == "--timeout";
        const bool scan_only = o == "--nb-scan" || o == "--rssi-offset" || o == "--csv" || o == "--svg" ||
                               o == "--timeout";
        const bool lbt_only = o == "--scan-time" || o == "--threshold";
        if ((!takes_value && o != "--csv") || (scan_only && a.verb != "scan") || (lbt_only && a.verb != "lbt") ||
            (o == "--bandwidth" && a.verb == "lbt"))
            return k + "unexpected argument '" + o + "'";
        if (takes_value && i + 1 >= argc)
            return k + o + " needs a value";
        const char *v = takes_value ? argv[++i] : nullptr;
        unsigned long long u = 0;
        long long s = 0;
        if (o == "--usb" || o == "--kesto-spi") {
            if (a.path != nullptr)
                return k + "give one --usb PATH or --kesto-spi PATH";
            a.com_type = o == "--usb" ? CNX_COM_USB : CNX_COM_SPI;
            a.path = v;
        } else if (o == "--freq") {
            if (!parse_unsigned(v, UINT32_MAX, u) || u == 0)
                return k + "--freq takes a frequency in Hz from 1 to 4294967295, not '" + v + "'";
            a.freq = static_cast<uint32_t>(u);
            a.has_freq = true;
        } else if (o == "--bandwidth") {
            if (!parse_unsigned(v, 1000, u) || (u != 125 && u != 250))
                return k + "--bandwidth takes 125 or 250 (kHz), not '" + v + "'";
            a.bandwidth = u == 125 ? 4 : 5;
            a.has_bandwidth = true;
        } else if (o == "--scan-time") {
            if (!parse_unsigned(v, 100000, u) || (u != 128 && u != 5000))
                return k + "--scan-time takes 128 or 5000 (us), not '" + v + "'";
            a.scan_time = static_cast<uint32_t>(u);
            a.has_scan_time = true;
        } else if (o == "--threshold") {
            if (!parse_signed(v, -128, 127, s))
                return k + "--threshold takes a level in dBm from -128 to 127, not '" + v + "'";
            a.threshold = static_cast<int8_t>(s);
            a.has_threshold = true;
        } else if (o == "--nb-scan") {
            if (!parse_unsigned(v, 65535, u) || u == 0)
                return k + "--nb-scan takes a sample count from 1 to 65535, not '" + v + "'";
            a.nb_scan = static_cast<uint16_t>(u);
            a.has_nb_scan = true;
        } else if (o == "--rssi-offset") {
            if (!parse_signed(v, -128, 127, s))
                return k + "--rssi-offset takes an offset in dB from -128 to 127, not '" + v + "'";
            a.rssi_offset = static_cast<int8_t>(s);
        } else if (o == "--timeout") {
            if (!parse_unsigned(v, 3600000, u) || u == 0)
                return k + "--timeout takes milliseconds from 1 to 3600000, not '" + v + "'";
            a.timeout_ms = static_cast<uint32_t>(u);
        } else if (o == "--svg") {
            if (*v == '\0')
                return k + "--svg needs a file name";
            a.svg = v;
        } else {
            a.csv = true;
        }
    }
    if (a.csv && a.svg != nullptr)
        return k + "give --csv or --svg FILE, not both";
    if (!a.has_freq)
        return k + "--freq HZ is required";
    if (a.verb == "lbt" && !a.has_scan_time)
        return k + "--scan-time 128|5000 is required";
    if (a.verb == "lbt" && !a.has_threshold)
        return k + "--threshold DBM is required";
    if (a.verb == "scan" && !a.has_bandwidth)
        return k + "--bandwidth 125|250 is required";
    if (a.verb == "scan" && !a.has_nb_scan)
        return k + "--nb-scan N is required";
    return "";
}

/* ------------------------------------------------------------ the bring-up */

int fail(const kesto_args &a, const char *what)
{
    fprintf(stderr, "melvoctl: kesto %s: %s\n", a.verb.c_str(), what);
    return kExitFailure;
}

/* The patch sequence of kesto_load_pram, with the image in bulk write mode. */
int load_pram_bulk(FILE *out, const kesto_args &a)
{
    const uint8_t zero = 0x00;
    char version[KESTO_VERSION_SIZE];
    (void)kesto_reg_w(0x80, &zero, 1);
    if (kesto_check_status(KESTO_STATUS_STANDBY) != 0)
        return fail(a, "the kesto is not in standby");
    if (kesto_pram_get_version(version) != 0)
        return fail(a, "cannot read the patch version");
    fprintf(out, "kesto: version before the patch: %s\n", version);

    const auto t0 = std::chrono::steady_clock::now();
    unsigned flushes = 0;
    if (kesto_write_pram_bulk(&flushes) != 0)
        return fail(a, "writing the patch image failed");
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

    if (kesto_pram_get_version(version) != 0)
        return fail(a, "cannot read the patch version");
    fprintf(out, "kesto: version after the patch: %s\n", version);
    if (strncmp(version + 11, kesto_pram_version_string, 4) != 0)
        return fail(a, "the patch did not take (version mismatch)");
    fprintf(out, "kesto: patch image of %d words in %u bulk exchanges, %.1f ms\n", KESTO_PRAM_SIZE, flushes, ms);
    return 0;
}

int bringup(FILE *out, const kesto_args &a)
{
    const bool usb = a.com_type == CNX_COM_USB;
    if (usb && cnx_com_open(CNX_COM_USB, a.path) != 0) {
        fprintf(stderr, "melvoctl: cannot open the concentrator link on %s\n", a.path);
        return kExitFailure;
    }
    if (kesto_connect(a.com_type, usb ? nullptr : a.path) != 0)
        return fail(a, "cannot connect to the kesto");

    if (usb) {
        if (load_pram_bulk(out, a) != 0)
            return kExitFailure;
    } else {
        const auto t0 = std::chrono::steady_clock::now();
        if (kesto_load_pram() != 0)
            return fail(a, "loading the patch image failed");
        const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        fprintf(out, "kesto: patch image of %d words in %d transfers, %.1f ms\n", KESTO_PRAM_SIZE, KESTO_PRAM_SIZE,
                ms);
    }
    if (kesto_calibrate(a.freq) != 0)
        return fail(a, "image calibration failed");
    if (kesto_setup() != 0)
        return fail(a, "set-up failed");
    if (kesto_set_rx_params(a.freq, a.bandwidth) != 0)
        return fail(a, "tuning the receiver failed");
    fprintf(out, "kesto: up on %u Hz, %s kHz, over %s %s\n", a.freq, a.bandwidth == 4 ? "125" : "250",
            usb ? "usb" : "spi", a.path);
    return 0;
}

/* ------------------------------------------------------------- the outputs */

struct scan_result {
    int16_t levels[KESTO_SCAN_LEVELS];
    uint16_t counts[KESTO_SCAN_LEVELS];
};

std::string title(const kesto_args &a)
{
    char t[160];
    snprintf(t, sizeof t, "kesto spectral scan: %u Hz, %s kHz, %u samples, RSSI offset %d dB", a.freq,
             a.bandwidth == 4 ? "125" : "250", a.nb_scan, a.rssi_offset);
    return t;
}

void print_chart(FILE *out, const kesto_args &a, const scan_result &r)
{
    constexpr int kWidth = 50;
    unsigned peak = 0;
    for (uint16_t c : r.counts)
        peak = c > peak ? c : peak;
    fprintf(out, "%s\n", title(a).c_str());
    for (int i = 0; i < KESTO_SCAN_LEVELS; i++) {
        const int bar = peak == 0 ? 0 : static_cast<int>((static_cast<unsigned long>(r.counts[i]) * kWidth + peak - 1) / peak);
        fprintf(out, "%5d dBm |%-*.*s %u\n", r.levels[i], kWidth, bar,
                "##################################################", r.counts[i]);
    }
}

void print_csv(FILE *out, const scan_result &r)
{
    fprintf(out, "level_dbm,count\n");
    for (int i = 0; i < KESTO_SCAN_LEVELS; i++)
        fprintf(out, "%d,%u\n", r.levels[i], r.counts[i]);
}

/* A bar chart of the histogram: levels along the bottom, counts up the side. */
int write_svg(const char *path, const kesto_args &a, const scan_result &r)
{
    FILE *f = melvoctl_file_open(path);
    if (f == nullptr)
        return -1;
    constexpr int W = 900, H = 460, left = 70, right = 20, top = 50, bottom = 70;
    constexpr int plot_w = W - left - right, plot_h = H - top - bottom;
    unsigned peak = 0;
    for (uint16_t c : r.counts)
        peak = c > peak ? c : peak;
    /* a round top for the count axis: 1, 2 or 5 times a power of ten */
    unsigned axis = 1;
    for (unsigned decade = 1; axis < peak; decade *= 10)
        axis = peak <= 2 * decade ? 2 * decade : (peak <= 5 * decade ? 5 * decade : 10 * decade);
    const double slot = static_cast<double>(plot_w) / KESTO_SCAN_LEVELS;

    fprintf(f, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
               "font-family=\"sans-serif\" font-size=\"12\">\n", W, H, W, H);
    fprintf(f, "<rect width=\"%d\" height=\"%d\" fill=\"white\"/>\n", W, H);
    fprintf(f, "<text x=\"%d\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">%s</text>\n", W / 2, title(a).c_str());
    for (int t = 0; t <= 4; t++) {
        const double y = top + plot_h - plot_h * t / 4.0;
        fprintf(f, "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#ddd\"/>\n", left, y, left + plot_w, y);
        fprintf(f, "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%u</text>\n", left - 6, y + 4, axis * t / 4);
    }
    for (int i = 0; i < KESTO_SCAN_LEVELS; i++) {
        const double h = axis == 0 ? 0 : plot_h * static_cast<double>(r.counts[i]) / axis;
        const double x = left + slot * i + 1;
        fprintf(f, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#3b7dd8\"><title>%d dBm: %u</title></rect>\n",
                x, top + plot_h - h, slot - 2, h, r.levels[i], r.counts[i]);
        if (i % 4 == 0 || i == KESTO_SCAN_LEVELS - 1)
            fprintf(f, "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%d</text>\n", x + slot / 2 - 1,
                    top + plot_h + 18, r.levels[i]);
    }
    fprintf(f, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"black\"/>\n", left, top, left, top + plot_h);
    fprintf(f, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"black\"/>\n", left, top + plot_h, left + plot_w,
            top + plot_h);
    fprintf(f, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">level (dBm)</text>\n", left + plot_w / 2, H - 22);
    fprintf(f, "<text x=\"18\" y=\"%d\" text-anchor=\"middle\" transform=\"rotate(-90 18 %d)\">count</text>\n",
            top + plot_h / 2, top + plot_h / 2);
    fprintf(f, "</svg>\n");
    return melvoctl_file_close(f);
}

/* ------------------------------------------------------------ the commands */

int cmd_lbt(FILE *out, const kesto_args &a)
{
    if (kesto_lbt_start(a.scan_time, a.threshold) != 0)
        return fail(a, "listen-before-talk did not start");
    if (kesto_lbt_stop() != 0)
        return fail(a, "listen-before-talk did not stop");
    fprintf(out, "kesto: listen-before-talk on %u Hz for %u us at %d dBm\n", a.freq, a.scan_time, a.threshold);
    return 0;
}

int cmd_scan(FILE *out, const kesto_args &a)
{
    if (kesto_spectral_scan_start(a.nb_scan) != 0)
        return fail(a, "the scan did not start");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(a.timeout_ms);
    cnx_spectral_scan_status st = CNX_SPECTRAL_SCAN_STATUS_NONE;
    for (;;) {
        if (kesto_spectral_scan_status(&st) != 0)
            return fail(a, "cannot read the scan status");
        if (st == CNX_SPECTRAL_SCAN_STATUS_COMPLETED)
            break;
        if (st != CNX_SPECTRAL_SCAN_STATUS_ON_GOING) {
            fprintf(stderr, "melvoctl: kesto scan: the scan ended as %s\n", get_scan_status_str(st));
            return kExitFailure;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            (void)kesto_spectral_scan_abort();
            fprintf(stderr, "melvoctl: kesto scan: no result within %u ms (scan aborted)\n", a.timeout_ms);
            return kExitFailure;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    scan_result r{};
    if (kesto_spectral_scan_get_results(a.rssi_offset, r.levels, r.counts) != 0)
        return fail(a, "cannot read the scan results");
    if (a.svg != nullptr) {
        if (write_svg(a.svg, a, r) != 0)
            return kExitFailure;
        fprintf(out, "kesto: scan histogram written to %s\n", a.svg);
    } else if (a.csv) {
        print_csv(out, r);
    } else {
        print_chart(out, a, r);
    }
    return 0;
}

int run(FILE *out, const kesto_args &a)
{
    /* Before a scan or a listen-before-talk the bring-up is only the way
     * there: its lines are diagnostics. */
    int status = bringup(a.verb == "bringup" ? out : stderr, a);
    if (status == 0 && a.verb == "lbt")
        status = cmd_lbt(out, a);
    else if (status == 0 && a.verb == "scan")
        status = cmd_scan(out, a);
    /* The kesto goes first: it holds a copy of the concentrator's handle. */
    (void)kesto_disconnect();
    if (cnx_com_target() != nullptr && cnx_com_close() != 0 && status == 0)
        status = kExitFailure;
    return status;
}

/* The built-in board's kesto: behind the MCU and on its own spidev node. */
void attach_kesto()
{
    if (vkesto_attach(nullptr, kVirtualKestoSpi) != 0)
        fprintf(stderr, "melvoctl: cannot attach the kesto to the virtual board\n");
}

} // namespace

int melvoctl_kesto(int argc, char **argv, int com_type, const char *path)
{
    kesto_args a;
    if (path != nullptr) {
        if (com_type != CNX_COM_USB)
            return usage_error("kesto: --spi names the concentrator's device; give the kesto's own with --kesto-spi PATH");
        a.path = path;
    }
    const std::string error = parse(argc, argv, a);
    if (!error.empty())
        return usage_error(error);

    if (a.svg != nullptr && !melvoctl_file_check(a.svg))
        return kExitFailure;
    if (a.path == nullptr) {
        melvoctl_link board{CNX_COM_USB, nullptr};
        if (melvoctl_find_board(board, "--usb PATH, --kesto-spi PATH or --virtual", attach_kesto) != 0)
            return kExitFailure;
        a.com_type = CNX_COM_USB;
        a.path = board.path;
    }

    /* Results on melvoctl's standard output; the library's lines go to
     * standard error. */
    return run(melvoctl_out, a);
}
