// melvoctl kesto: the auxiliary radio from the command line.
//
//   bringup --freq HZ [--bandwidth 125|250]
//   lbt     --freq HZ --scan-time 128|5000 --threshold DBM
//   scan    --freq HZ --bandwidth 125|250 --nb-scan N [--rssi-offset DB]
//           [--csv | --svg FILE] [--timeout MS]
//   sweep   --from HZ --to HZ --step HZ [--nb-scan N] [--bandwidth 125|250]
//           [--rssi-offset DB] [--csv | --svg FILE] [--timeout MS]
//
// each with --usb PATH (through the concentrator's MCU) or --kesto-spi PATH
// (the kesto's own spidev device); with neither, the kesto of melvo-sim's
// board when run under it or asked for with --virtual, else the one behind
// the board's usual port, each reached through the MCU.
//
// Every command brings the kesto up first (connect, patch image, image
// calibration, set-up, tuning) through the library; the patch image goes in
// as few exchanges as the MCU's bulk buffer allows (kesto_load_pram_bulk). A
// sweep brings it up once, calibrated for the band of --from, then tunes and
// scans each channel in turn. Results go to standard output (the bring-up's
// own lines only for `bringup`); the library's lines, which it prints on
// standard output, are sent to standard error here so that a CSV or a chart
// can be piped on. The pictures are drawn in melvoctl_kesto_draw.cpp.
#include "melvoctl_kesto.h"
#include "melvoctl_common.h"
#include "melvoctl_kesto_parts.h"

#include "kesto_com.h"
#include "melvo_com.h"
#include "melvo_kesto.h"
#include "melvo_mcu.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

using namespace melvoctl_kesto_parts;

namespace {

constexpr int kExitFailure = 1;
constexpr unsigned kPollMs = 10;
constexpr unsigned long kMaxChannels = 1000;

/* The usage error's two lines. */
int usage_error(const std::string &what)
{
    // The text goes in as an argument and not as the format, because it can quote what the user
    // typed, percent signs included.
    return melvoctl_usage_error("%s", what.c_str());
}

bool parse_unsigned(const char *text, unsigned long max, unsigned long long &out)
{
    unsigned long v = 0;
    if (!melvoctl_parse_number(text, max, &v))
        return false;
    out = v;
    return true;
}

bool parse_signed(const char *text, long min, long max, long long &out)
{
    long v = 0;
    if (!melvoctl_parse_signed(text, min, max, &v))
        return false;
    out = v;
    return true;
}

bool is_option_of(const std::string &o, const std::string &verb)
{
    static const struct {
        const char *option;
        const char *verbs; /* the commands that take it, space-separated and framed by spaces */
    } table[] = {
        {"--kesto-spi", " bringup lbt scan sweep "},
        {"--freq", " bringup lbt scan "},           {"--bandwidth", " bringup scan sweep "},
        {"--scan-time", " lbt "},                   {"--threshold", " lbt "},
        {"--nb-scan", " scan sweep "},              {"--rssi-offset", " scan sweep "},
        {"--csv", " scan sweep "},                  {"--svg", " scan sweep "},
        {"--timeout", " scan sweep "},              {"--from", " sweep "},
        {"--to", " sweep "},                        {"--step", " sweep "},
    };
    for (const auto &t : table)
        if (o == t.option)
            return std::string(t.verbs).find(" " + verb + " ") != std::string::npos;
    return false;
}

/* A frequency option's value; 0, or the usage error's status. */
int parse_frequency(const std::string &k, const std::string &o, const char *v, uint32_t &out)
{
    unsigned long long u = 0;
    if (!parse_unsigned(v, UINT32_MAX, u) || u == 0)
        return usage_error(k + o + " takes a frequency in Hz from 1 to 4294967295, not '" + v + "'");
    out = static_cast<uint32_t>(u);
    return 0;
}

/* The sweep's channels: from, from + step, ... up to to. */
int check_sweep(const std::string &k, kesto_args &a)
{
    if (!a.has_from)
        return usage_error(k + "--from HZ is required");
    if (!a.has_to)
        return usage_error(k + "--to HZ is required");
    if (!a.has_step)
        return usage_error(k + "--step HZ is required");
    if (a.to < a.from)
        return usage_error(k + "--to " + std::to_string(a.to) + " lies below --from " + std::to_string(a.from));
    const unsigned long long n = (static_cast<unsigned long long>(a.to) - a.from) / a.step + 1;
    if (n > kMaxChannels)
        return usage_error(k + std::to_string(n) + " channels from --from to --to; at most " +
                           std::to_string(kMaxChannels) + " (a larger --step)");
    a.channels = static_cast<unsigned>(n);
    return 0;
}

/* Parses the words after "kesto"; 0, or the usage error's status. */
int parse(int argc, char **argv, kesto_args &a)
{
    if (argc < 2)
        return usage_error("kesto: say bringup, lbt, scan or sweep");
    a.verb = argv[1];
    if (a.verb != "bringup" && a.verb != "lbt" && a.verb != "scan" && a.verb != "sweep")
        return usage_error("kesto: unknown command '" + a.verb + "'");
    const std::string k = "kesto " + a.verb + ": ";
    for (int i = 2; i < argc; i++) {
        const std::string o = argv[i];
        if (!is_option_of(o, a.verb))
            return usage_error(k + "unexpected argument '" + o + "'");
        const bool takes_value = o != "--csv";
        if (takes_value && i + 1 >= argc)
            return usage_error(k + o + " needs a value");
        const char *v = takes_value ? argv[++i] : nullptr;
        unsigned long long u = 0;
        long long s = 0;
        int error = 0;
        if (o == "--kesto-spi") {
            if (a.path != nullptr)
                return usage_error(k + "give one --usb PATH or --kesto-spi PATH");
            a.com_type = CNX_COM_SPI;
            a.path = v;
        } else if (o == "--freq") {
            error = parse_frequency(k, o, v, a.freq);
            a.has_freq = true;
        } else if (o == "--from") {
            error = parse_frequency(k, o, v, a.from);
            a.has_from = true;
        } else if (o == "--to") {
            error = parse_frequency(k, o, v, a.to);
            a.has_to = true;
        } else if (o == "--step") {
            error = parse_frequency(k, o, v, a.step);
            a.has_step = true;
        } else if (o == "--bandwidth") {
            if (!parse_unsigned(v, 1000, u) || (u != 125 && u != 250))
                return usage_error(k + "--bandwidth takes 125 or 250 (kHz), not '" + v + "'");
            a.bandwidth = u == 125 ? 4 : 5;
            a.has_bandwidth = true;
        } else if (o == "--scan-time") {
            if (!parse_unsigned(v, 100000, u) || (u != 128 && u != 5000))
                return usage_error(k + "--scan-time takes 128 or 5000 (us), not '" + v + "'");
            a.scan_time = static_cast<uint32_t>(u);
            a.has_scan_time = true;
        } else if (o == "--threshold") {
            if (!parse_signed(v, -128, 127, s))
                return usage_error(k + "--threshold takes a level in dBm from -128 to 127, not '" + v + "'");
            a.threshold = static_cast<int8_t>(s);
            a.has_threshold = true;
        } else if (o == "--nb-scan") {
            if (!parse_unsigned(v, 65535, u) || u == 0)
                return usage_error(k + "--nb-scan takes a sample count from 1 to 65535, not '" + v + "'");
            a.nb_scan = static_cast<uint16_t>(u);
            a.has_nb_scan = true;
        } else if (o == "--rssi-offset") {
            if (!parse_signed(v, -128, 127, s))
                return usage_error(k + "--rssi-offset takes an offset in dB from -128 to 127, not '" + v + "'");
            a.rssi_offset = static_cast<int8_t>(s);
        } else if (o == "--timeout") {
            if (!parse_unsigned(v, 3600000, u) || u == 0)
                return usage_error(k + "--timeout takes milliseconds from 1 to 3600000, not '" + v + "'");
            a.timeout_ms = static_cast<uint32_t>(u);
        } else if (o == "--svg") {
            if (*v == '\0')
                return usage_error(k + "--svg needs a file name");
            a.svg = v;
        } else {
            a.csv = true;
        }
        if (error != 0)
            return error;
    }
    if (a.csv && a.svg != nullptr)
        return usage_error(k + "give --csv or --svg FILE, not both");
    if (a.verb == "sweep")
        return check_sweep(k, a);
    if (!a.has_freq)
        return usage_error(k + "--freq HZ is required");
    if (a.verb == "lbt" && !a.has_scan_time)
        return usage_error(k + "--scan-time 128|5000 is required");
    if (a.verb == "lbt" && !a.has_threshold)
        return usage_error(k + "--threshold DBM is required");
    if (a.verb == "scan" && !a.has_bandwidth)
        return usage_error(k + "--bandwidth 125|250 is required");
    if (a.verb == "scan" && !a.has_nb_scan)
        return usage_error(k + "--nb-scan N is required");
    return 0;
}


/* ----------------------------------------------------- ^C during a sweep */

/* The signal that stopped the sweep; 0: none. */
volatile sig_atomic_t g_interrupted = 0;

void on_interrupt(int sig)
{
    g_interrupted = sig;
}

/* SIGINT and SIGTERM set a flag that the sweep looks at between exchanges,
 * so that an exchange in flight always completes. */
void catch_interrupts()
{
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void sleep_ms(unsigned ms)
{
    /* One nanosleep: a signal ends it early, which is what the sweep wants. */
    const timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

/* ------------------------------------------- output files, written beside */

/* A file the user named, written beside its name and renamed over it only
 * once complete (melvoctl_file_open), opened before the radio is touched so
 * that an unwritable path costs nothing. */
struct output_file {
    FILE *f = nullptr;
};

bool output_open(output_file &o, const char *path)
{
    o.f = melvoctl_file_open(path);
    return o.f != nullptr;
}

/* Drops the file being written; the user's name is left as it was. */
void output_discard(output_file &o)
{
    if (o.f != nullptr)
        melvoctl_file_abandon(o.f);
    o.f = nullptr;
}

bool output_commit(output_file &o)
{
    FILE *f = o.f;
    o.f = nullptr;
    return melvoctl_file_close(f) == 0;
}

/* ------------------------------------------------------------ the bring-up */

int fail(const kesto_args &a, const char *what)
{
    // Returns the status as well as printing, so that a caller can write "return fail(...)" at the
    // point of failure. The verb in the message is the user's, even when the step that failed
    // belongs to the bring-up.
    fprintf(stderr, "melvoctl: kesto %s: %s\n", a.verb.c_str(), what);
    return kExitFailure;
}

/* Connect, patch image, calibration for calibrate_hz, set-up; then, when
 * tune_hz is not 0, the receiver on tune_hz. */
int bringup(FILE *out, const kesto_args &a, uint32_t calibrate_hz, uint32_t tune_hz)
{
    const bool usb = a.com_type == CNX_COM_USB;
    if (usb && cnx_com_open(CNX_COM_USB, a.path) != 0) {
        fprintf(stderr, "melvoctl: cannot open the concentrator link on %s\n", a.path);
        return kExitFailure;
    }
    if (kesto_connect(a.com_type, usb ? nullptr : a.path) != 0)
        return fail(a, "cannot connect to the kesto");

    const auto t0 = std::chrono::steady_clock::now();
    unsigned exchanges = 0;
    if (kesto_load_pram_bulk(&exchanges) != 0)
        return fail(a, "loading the patch image failed");
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    fprintf(out, "kesto: patch load of %d words in %u %s, %.1f ms\n", KESTO_PRAM_SIZE, exchanges,
            usb ? "exchanges" : "transfers", ms);

    if (kesto_calibrate(calibrate_hz) != 0)
        return fail(a, "image calibration failed");
    if (kesto_setup() != 0)
        return fail(a, "set-up failed");
    if (tune_hz != 0 && kesto_set_rx_params(tune_hz, a.bandwidth) != 0)
        return fail(a, "tuning the receiver failed");
    if (tune_hz != 0)
        fprintf(out, "kesto: up on %u Hz, %s kHz, over %s %s\n", tune_hz, bandwidth_khz(a), usb ? "usb" : "spi",
                a.path);
    else
        fprintf(out, "kesto: up, calibrated for %u Hz, over %s %s\n", calibrate_hz, usb ? "usb" : "spi", a.path);
    return 0;
}

/* -------------------------------------------------------------- one scan */


enum class scan_end { done, failed, interrupted };

/* Starts a scan on the tuned channel, polls it to its end and reads its
 * results. A timeout or (watch_interrupt) a ^C aborts the scan. */
scan_end scan_once(const kesto_args &a, scan_result &r, bool watch_interrupt)
{
    if (kesto_spectral_scan_start(a.nb_scan) != 0) {
        fail(a, "the scan did not start");
        return scan_end::failed;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(a.timeout_ms);
    cnx_spectral_scan_status st = CNX_SPECTRAL_SCAN_STATUS_NONE;
    for (;;) {
        if (kesto_spectral_scan_status(&st) != 0) {
            fail(a, "cannot read the scan status");
            return scan_end::failed;
        }
        if (st == CNX_SPECTRAL_SCAN_STATUS_COMPLETED)
            break;
        if (st != CNX_SPECTRAL_SCAN_STATUS_ON_GOING) {
            fprintf(stderr, "melvoctl: kesto %s: the scan ended as %s\n", a.verb.c_str(), get_scan_status_str(st));
            return scan_end::failed;
        }
        if (watch_interrupt && g_interrupted)
            return scan_end::interrupted;
        if (std::chrono::steady_clock::now() >= deadline) {
            (void)kesto_spectral_scan_abort();
            fprintf(stderr, "melvoctl: kesto %s: no result within %u ms (scan aborted)\n", a.verb.c_str(),
                    a.timeout_ms);
            return scan_end::failed;
        }
        sleep_ms(kPollMs);
    }
    if (kesto_spectral_scan_get_results(a.rssi_offset, r.levels, r.counts) != 0) {
        fail(a, "cannot read the scan results");
        return scan_end::failed;
    }
    return scan_end::done;
}

/* ------------------------------------------------------------ the commands */

int cmd_lbt(FILE *out, const kesto_args &a)
{
    if (kesto_lbt_start(a.scan_time, a.threshold) != 0)
        return fail(a, "listen-before-talk did not start");
    if (kesto_lbt_stop() != 0)
        return fail(a, "listen-before-talk did not stop");
    fprintf(out, "kesto: listen-before-talk on %u Hz: measured for %u us against %d dBm, then stopped\n", a.freq,
            a.scan_time, a.threshold);
    fprintf(out,
            "kesto: the kesto keeps its verdict to itself; to see how busy the channel is: melvoctl kesto scan "
            "--freq %u --bandwidth 125 --nb-scan 2000\n",
            a.freq);
    return 0;
}

int cmd_scan(FILE *out, const kesto_args &a, output_file &svg)
{
    scan_result r{};
    if (scan_once(a, r, false) != scan_end::done)
        return kExitFailure;
    if (a.svg != nullptr) {
        write_scan_svg(svg.f, a, r);
        if (!output_commit(svg))
            return kExitFailure;
        fprintf(out, "kesto: scan histogram written to %s\n", a.svg);
    } else if (a.csv) {
        print_csv(out, r);
    } else {
        print_chart(out, a, r);
    }
    return 0;
}

/* "channel k of n" and the time left, on one line that is rewritten. */
void show_progress(unsigned k, const kesto_args &a, uint32_t freq, double elapsed_s)
{
    char line[120];
    if (k == 0)
        snprintf(line, sizeof line, "kesto sweep: channel 1 of %u (%u Hz)", a.channels, freq);
    else
        snprintf(line, sizeof line, "kesto sweep: channel %u of %u (%u Hz), about %.0f s left", k + 1, a.channels,
                 freq, elapsed_s / k * (a.channels - k));
    fprintf(stderr, "\r%-70s", line);
    fflush(stderr);
}

void clear_progress()
{
    fprintf(stderr, "\r%-70s\r", "");
    fflush(stderr);
}

/* After a ^C mid-scan: the scan is aborted, and the chip's own status says
 * whether the abort took. */
void abort_interrupted_scan(const kesto_args &a, size_t measured)
{
    cnx_spectral_scan_status st = CNX_SPECTRAL_SCAN_STATUS_UNKNOWN;
    const bool aborted = kesto_spectral_scan_abort() == 0 && kesto_spectral_scan_status(&st) == 0;
    fprintf(stderr, "melvoctl: kesto sweep: interrupted on channel %zu of %u; its scan %s (%s)\n", measured + 1,
            a.channels, aborted ? "aborted" : "could not be aborted", get_scan_status_str(st));
}

int cmd_sweep(FILE *out, const kesto_args &a, output_file &svg)
{
    const bool progress = isatty(STDERR_FILENO) != 0;
    std::vector<sweep_row> rows;
    rows.reserve(a.channels);
    const auto t0 = std::chrono::steady_clock::now();
    bool interrupted = false;
    for (unsigned k = 0; k < a.channels && !interrupted; k++) {
        const uint32_t freq = a.from + k * a.step;
        if (g_interrupted) {
            fprintf(stderr, "melvoctl: kesto sweep: interrupted after %u of %u channels\n", k, a.channels);
            interrupted = true;
            break;
        }
        if (progress)
            show_progress(k, a, freq, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        sweep_row row{freq, {}};
        if (kesto_set_rx_params(freq, a.bandwidth) != 0) {
            if (progress)
                clear_progress();
            return fail(a, "tuning the receiver failed");
        }
        const scan_end end = scan_once(a, row.r, true);
        if (progress && end != scan_end::done)
            clear_progress();
        if (end == scan_end::failed)
            return kExitFailure;
        if (end == scan_end::interrupted) {
            abort_interrupted_scan(a, rows.size());
            interrupted = true;
            break;
        }
        rows.push_back(row);
    }
    if (progress && !interrupted)
        clear_progress();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fprintf(stderr, "melvoctl: kesto sweep: %zu of %u channels measured in %.2f s\n", rows.size(), a.channels, seconds);

    if (a.svg != nullptr) {
        if (rows.empty()) {
            output_discard(svg);
            fprintf(stderr, "melvoctl: kesto sweep: nothing measured; %s not written\n", a.svg);
        } else {
            write_sweep_svg(svg.f, a, rows);
            if (!output_commit(svg))
                return kExitFailure;
            fprintf(out, "kesto: sweep heat map written to %s\n", a.svg);
        }
    } else if (a.csv) {
        print_sweep_csv(out, rows);
    } else {
        print_heat_map(out, a, rows);
    }
    /* 128 + the signal's number, as shells report a program it ended. */
    return interrupted ? 128 + g_interrupted : 0;
}

int run(FILE *out, const kesto_args &a)
{
    output_file svg;
    if (a.svg != nullptr && !output_open(svg, a.svg))
        return kExitFailure;
    if (a.verb == "sweep")
        catch_interrupts();

    /* Before a scan, a sweep or a listen-before-talk the bring-up is only
     * the way there: its lines are diagnostics. */
    FILE *bringup_out = a.verb == "bringup" ? out : stderr;
    int status = a.verb == "sweep" ? bringup(bringup_out, a, a.from, 0) : bringup(bringup_out, a, a.freq, a.freq);
    if (status == 0 && a.verb == "lbt")
        status = cmd_lbt(out, a);
    else if (status == 0 && a.verb == "scan")
        status = cmd_scan(out, a, svg);
    else if (status == 0 && a.verb == "sweep")
        status = cmd_sweep(out, a, svg);
    output_discard(svg);
    /* The kesto goes first: it holds a copy of the concentrator's handle. */
    (void)kesto_disconnect();
    if (cnx_com_target() != nullptr && cnx_com_close() != 0 && status == 0)
        status = kExitFailure;
    return status;
}

} // namespace

int melvoctl_kesto(melvoctl_link &link, int argc, char **argv)
{
    kesto_args a;
    if (link.path != nullptr) {
        if (link.com_type != CNX_COM_USB)
            return usage_error("kesto: --spi names the concentrator's device; give the kesto's own with --kesto-spi PATH");
        a.path = link.path;
    }
    if (int status = parse(argc, argv, a))
        return status;

    if (a.svg != nullptr && !melvoctl_file_check(a.svg))
        return kExitFailure;
    /* The kesto's own node named under --virtual is melvo-sim's too. */
    if (a.path != nullptr && melvoctl_virtual && melvoctl_enter_virtual({}) != 0)
        return kExitFailure;
    if (a.path != nullptr && melvoctl_on_virtual_board())
        melvoctl_virtual_note(a.path);
    if (a.path == nullptr) {
        melvoctl_link board{CNX_COM_USB, nullptr};
        if (melvoctl_find_board(board, "--usb PATH, --kesto-spi PATH or --virtual") != 0)
            return kExitFailure;
        a.com_type = CNX_COM_USB;
        a.path = board.path;
    }

    /* Results on melvoctl's standard output; the library's lines go to
     * standard error. */
    return run(melvoctl_out, a);
}
