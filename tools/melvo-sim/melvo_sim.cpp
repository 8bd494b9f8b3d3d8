/*
 * melvo-sim: the virtual board as a program.
 *
 *   melvo-sim serve [--link PATH] [OPTIONS]
 *       serves the MCU on a pseudo-terminal, prints its path and runs until
 *       interrupted; any program can open that path as the board's USB port.
 *   melvo-sim run [--tty PATH] [--spi PATH] [OPTIONS] -- PROGRAM [ARGS...]
 *       runs an unmodified program against the board held here: its tty path
 *       leads to the MCU, and every node the board declares (the
 *       concentrator's spidev node and any other) is forwarded here over a
 *       Unix socket, so every process of the program meets the same board
 *       on every road.
 *   melvo-sim record [--tty PATH] [--spi PATH]... [--i2c PATH]... --out TRACE
 *                    -- PROGRAM [ARGS...]
 *       runs a program against the real board and writes a trace of what
 *       crossed its devices (vrecord.cpp, vrelay.cpp).
 *   melvo-sim replay TRACE [--strict] [--check] -- PROGRAM [ARGS...]
 *       serves a board from a trace (vreplay.cpp).
 *   melvo-sim ctl [--socket PATH] set|clear KNOB [ARGS...] | show
 *       sets and clears a running board's faults and values
 *       (melvo_sim_ctl.cpp, vctl.cpp).
 *   melvo-sim decode TRACE
 *       prints a trace one line per request, acknowledge and ioctl
 *       (vdecode.cpp).
 */
#include "melvo_sim.h"
#include "number_text.h"
#include "vboard.h"
#include "vctl.h"
#include "vdecode.h"
#include "vdrenn.h"
#include "vkesto.h"
#include "volvex.h"
#include "vremote.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdio_ext.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *const usage_text =
    "usage: melvo-sim serve [--link PATH] [OPTIONS]\n"
    "       melvo-sim run [--tty PATH] [--spi PATH] [OPTIONS] -- PROGRAM [ARGS...]\n"
    "       melvo-sim record [--tty PATH] [--spi PATH]... [--i2c PATH]... --out TRACE\n"
    "                        -- PROGRAM [ARGS...]\n"
    "       melvo-sim replay TRACE [--strict] [--check] -- PROGRAM [ARGS...]\n"
    "       melvo-sim ctl [--socket PATH] set KNOB [ARGS...] | clear KNOB [ARGS...] | show\n"
    "       melvo-sim decode TRACE\n"
    "       melvo-sim --help | --version\n"
    "\n"
    "serve  serve the board's MCU on a pseudo-terminal and print its path; with\n"
    "       --link make a symlink at PATH pointing to it (PATH must not exist, unless\n"
    "       it is a link left by an earlier server whose pty is gone), removed at\n"
    "       exit. Runs until interrupted.\n"
    "run    run PROGRAM against the virtual board: the tty PATH (default\n"
    "       /dev/ttyACM0) leads to the MCU, the spidev PATH (default\n"
    "       /dev/spidev0.0) to the concentrator, in PROGRAM and every process it\n"
    "       starts, all on one board. Exits with PROGRAM's status; SIGTERM, SIGINT\n"
    "       and SIGHUP are passed on to it.\n"
    "record run PROGRAM against the real board and write all that crosses its\n"
    "       devices to TRACE: the MCU's serial port PATH (default /dev/ttyACM0),\n"
    "       relayed through a pseudo-terminal that PROGRAM gets at the same path,\n"
    "       and every ioctl on each spidev and i2c-dev node named (none unless\n"
    "       given). Other devices pass through unrecorded. Exits with PROGRAM's\n"
    "       status.\n"
    "replay serve a virtual board from TRACE: each request PROGRAM sends is matched\n"
    "       with the next recorded one on its device (the MCU request's id byte\n"
    "       aside) and answered as recorded; a difference stops PROGRAM's link,\n"
    "       is reported on standard error and makes the exit status 1. --strict\n"
    "       holds each answer until its recorded delay; --check exits 0 only when\n"
    "       PROGRAM sent exactly the recorded requests, all of them.\n"
    "ctl    set or clear a knob of the board that a running serve or run holds, or\n"
    "       show them all, over its control socket: PATH, or MELVO_SIM_CTL (which\n"
    "       run gives PROGRAM; serve names its socket on standard error).\n"
    "decode print TRACE one line per MCU request and acknowledge and per ioctl,\n"
    "       with its time, type names, records and commands by name.\n"
    "\n"
    "options of serve and run:\n"
    "  --verbose          log every request and answer on standard error, decoded\n"
    "  --mcu-version TEXT firmware version the MCU reports (at most 9 characters,\n"
    "                     default V00.02.06)\n"
    "  --temperature C    temperature the MCU reports, -327 to 327 (default 25.0)\n"
    "  --latency US       hold each acknowledge US microseconds, 0 to 1000000\n"
    "                     (about 1000 on a real USB serial link; default 0)\n"
    "  --drenn MUX        put the command radio at mux target MUX (1 to 255); the\n"
    "                     register radios sit at mux targets 1 and 2 unless it\n"
    "                     takes one of them\n"
    "  --kesto-busy HZ:DBM[,HZ:DBM...]\n"
    "                     busy channels the kesto hears over its quiet floor: a\n"
    "                     receiver tuned less than 75 kHz from HZ hears most of\n"
    "                     its samples around DBM (-128 to 0)\n"
    "  --ctl PATH         serve the board's control socket at PATH (its directory\n"
    "                     your own, writable by you only; default: a fresh one)\n"
    "  --KNOB [ARGS...]   start with a knob set, as 'ctl set KNOB ARGS' would\n"
    "\n"
    "exit status: serve 0 when interrupted, 1 on a failure; run and record\n"
    "PROGRAM's status, 1 on a failure; replay PROGRAM's status, 1 on a mismatch, an\n"
    "unreadable trace or (--check) requests left; ctl 0, 1 when the board refused\n"
    "or could not be reached; 2 on a usage error\n";

void print_help()
{
    fputs(usage_text, stdout);
    fputs("\n", stdout);
    fputs(vctl_knobs_help(), stdout);
}

constexpr int kExitFailure = kSimExitFailure;

int usage_error(const std::string &what)
{
    return melvo_sim_usage_error(what);
}

bool parse_number(const char *text, unsigned long max, unsigned long &out)
{
    return melvo_sim_parse_number(text, max, out);
}

struct options {
    vboard_config cfg;
    const char *link = nullptr;
    const char *tty = "/dev/ttyACM0";
    const char *spi = "/dev/spidev0.0";
    int program = -1; /* argv index of PROGRAM for run */
    unsigned long drenn = 0; /* mux target of the command radio, 0: none */
    const char *ctl = nullptr;      /* the control socket's path, or a fresh one */
    std::vector<std::string> knobs; /* set at start, as ctl commands */
};

/* --verbose: each request and its acknowledge, decoded, on standard error. */
void log_decoded(int request, const uint8_t *bytes, size_t len)
{
    static std::vector<uint8_t> last_request;
    std::vector<uint8_t> m(bytes, bytes + len);
    std::string line = request ? "> " + vdecode::mcu_request(m) : "< " + vdecode::mcu_ack(m, last_request);
    if (request)
        last_request = std::move(m);
    fprintf(stderr, "melvo-sim: %s\n", line.c_str());
}

/* Parses the options after the command word; false with a usage error. */
bool parse(int argc, char **argv, bool run, options &o, std::string &error)
{
    const std::string cmd = run ? "run" : "serve";
    vboard_config_default(&o.cfg);
    o.cfg.log_limit = 1000; /* runs for hours: keep the logs small */
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto needs = [&](const char *what) {
            error = a + " needs " + what;
            return false;
        };
        if (a == "--verbose") {
            o.cfg.verbose = 1;
            o.cfg.log_message = log_decoded;
        } else if ((a == "--link" && !run) || (a == "--tty" && run) || (a == "--spi" && run)) {
            if (value == nullptr || value[0] == '\0')
                return needs("a PATH");
            (a == "--link" ? o.link : a == "--tty" ? o.tty : o.spi) = value;
            i++;
        } else if (a == "--version") {
            /* The firmware's option had this name once. */
            error = cmd + ": --version prints melvo-sim's version; the MCU's firmware version is --mcu-version" +
                    (value != nullptr ? " " + std::string(value) : std::string(" TEXT"));
            return false;
        } else if (a == "--mcu-version") {
            if (value == nullptr)
                return needs("a TEXT");
            if (std::string e = vctl_control_byte(value, false); !e.empty()) {
                error = "--mcu-version: " + e;
                return false;
            }
            if (strlen(value) > 9) {
                error = "--mcu-version: '" + std::string(value) + "' is longer than 9 characters";
                return false;
            }
            snprintf(o.cfg.version, sizeof o.cfg.version, "%s", value);
            i++;
        } else if (a == "--temperature") {
            if (value == nullptr)
                return needs("a temperature in degrees");
            char *end = nullptr;
            double t = strtod(value, &end);
            if (end == value || *end != '\0' || !std::isfinite(t) || t < -327.0 || t > 327.0) {
                error = "--temperature: '" + std::string(value) + "' is not a temperature from -327 to 327";
                return false;
            }
            o.cfg.temperature_centi = static_cast<int16_t>(std::lround(t * 100.0));
            i++;
        } else if (a == "--drenn") {
            if (value == nullptr)
                return needs("a mux target");
            if (!parse_number(value, 255, o.drenn) || o.drenn == 0) {
                error = "--drenn: '" + std::string(value) + "' is not a mux target from 1 to 255";
                return false;
            }
            i++;
        } else if (a == "--kesto-busy") {
            const char *why = nullptr;
            if (value == nullptr)
                return needs("HZ:DBM[,HZ:DBM...]");
            if (vkesto_set_busy_text(value, &why) != 0) {
                error = "--kesto-busy: '" + std::string(value) + "': " + why;
                return false;
            }
            i++;
        } else if (a == "--latency") {
            unsigned long us = 0;
            if (value == nullptr)
                return needs("a number of microseconds");
            if (!parse_number(value, 1000000, us)) {
                error = "--latency: '" + std::string(value) + "' is not a number of microseconds from 0 to 1000000";
                return false;
            }
            o.cfg.latency_us = static_cast<unsigned>(us);
            i++;
        } else if (a == "--ctl") {
            if (value == nullptr || value[0] == '\0')
                return needs("a PATH");
            o.ctl = value;
            i++;
        } else if (sim_ctl_option(argc, argv, i, o.knobs, error)) {
            if (!error.empty())
                return false;
        } else if (a == "--" && run) {
            if (i + 1 >= argc) {
                error = "run: no PROGRAM given after --";
                return false;
            }
            o.program = i + 1;
            return true;
        } else if (a.size() > 1 && a[0] == '-') {
            error = cmd + ": unknown option '" + a + "'";
            return false;
        } else {
            error = cmd + ": unexpected argument '" + a + "'" + (run ? " (PROGRAM goes after --)" : "");
            return false;
        }
    }
    if (run) {
        error = "run: no PROGRAM given (melvo-sim run [OPTIONS] -- PROGRAM [ARGS...])";
        return false;
    }
    return true;
}

/* ---------------------------------------------------------------- serve --link */

/* What a link at `path` leads to, or "" when it is no symlink. */
std::string link_target(const char *path)
{
    char buf[PATH_MAX];
    ssize_t n = readlink(path, buf, sizeof buf - 1);
    if (n < 0)
        return "";
    buf[n] = '\0';
    return buf;
}

/* A link left behind by an earlier server: a symlink into /dev/pts/ whose
 * pty no longer exists (a pty's node goes with its master, so with the
 * server that held it). Asked before this server makes its own pty, which
 * could get the dead one's number. Anything else at the path belongs to
 * someone. */
bool is_stale_server_link(const char *path)
{
    std::string target = link_target(path);
    struct stat st;
    return target.rfind("/dev/pts/", 0) == 0 && stat(target.c_str(), &st) != 0 && errno == ENOENT;
}

/* A link into /dev/pts/ whose pty is there: most likely a running
 * server's. */
bool is_live_pty_link(const char *path)
{
    std::string target = link_target(path);
    struct stat st;
    return target.rfind("/dev/pts/", 0) == 0 && stat(target.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

/* Clears the way for the link before the pty is made: a dead server's link
 * is removed (old: what it led to); false with one line when the path is
 * someone's. */
bool claim_link(const char *path, std::string &old)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return true;
    if (is_stale_server_link(path)) {
        old = link_target(path);
        if (unlink(path) == 0)
            return true;
        fprintf(stderr, "melvo-sim: cannot remove %s, a link to %s that an earlier server left behind: %s\n", path,
                old.c_str(), strerror(errno));
        return false;
    }
    if (is_live_pty_link(path))
        fprintf(stderr, "melvo-sim: %s leads to %s, a pseudo-terminal in use (a running server's?); not replacing it "
                        "(stop that server or choose another --link)\n",
                path, link_target(path).c_str());
    else
        fprintf(stderr, "melvo-sim: %s already exists; not replacing it (remove it or choose another --link)\n",
                path);
    return false;
}

/* Makes the link to the pty; false with one line on stderr. */
bool make_link(const char *path, const char *pty, const std::string &old)
{
    if (symlink(pty, path) == 0) {
        if (!old.empty())
            fprintf(stderr, "melvo-sim: replaced %s, a link to %s that an earlier server left behind\n", path,
                    old.c_str());
        return true;
    }
    if (errno == EEXIST)
        fprintf(stderr, "melvo-sim: %s already exists; not replacing it (remove it or choose another --link)\n",
                path);
    else
        fprintf(stderr, "melvo-sim: cannot make the link %s to %s: %s\n", path, pty, strerror(errno));
    return false;
}

/* Removes the link only while it is still this server's. */
void remove_link(const char *path, const char *pty)
{
    if (link_target(path) == pty)
        unlink(path);
    else
        fprintf(stderr, "melvo-sim: %s no longer leads to %s; left as it is\n", path, pty);
}

/* After a hang-up cleared by ctl the MCU is on a fresh pty: the link follows. */
void relink(const char *link, std::string &pty, const std::string &now)
{
    if (link != nullptr && link_target(link) == pty && unlink(link) == 0 && symlink(now.c_str(), link) != 0)
        fprintf(stderr, "melvo-sim: cannot make the link %s to %s: %s\n", link, now.c_str(), strerror(errno));
    fprintf(stderr, "melvo-sim: the MCU is plugged in again, on %s\n", now.c_str());
    pty = now;
}

vctl_board ctl_board(const options &o, const char *i2c_path)
{
    vctl_board b;
    b.drenn_mux = static_cast<uint8_t>(o.drenn);
    b.i2c_path = i2c_path;
    b.version = o.cfg.version;
    b.temperature_centi = o.cfg.temperature_centi;
    return b;
}

/* The board's chips beyond the MCU and the concentrator: the register radios
 * behind the mux (or the command radio, where --drenn puts it), the kesto
 * behind the MCU's device selector 1 and, given a path, on its own spidev
 * node. */
void attach_models(const options &o, const char *kesto_spi)
{
    volvex_attach();
    if (o.drenn != 0)
        vdrenn_attach(static_cast<uint8_t>(o.drenn));
    if (vkesto_attach(nullptr, kesto_spi) != 0)
        fprintf(stderr, "melvo-sim: cannot attach the kesto\n");
}

int serve(options &o)
{
    sigset_t stop;
    sim_block_stop_signals(stop);
    std::string old_link;
    if (o.link != nullptr && !claim_link(o.link, old_link))
        return kExitFailure;
    if (vboard_start(&o.cfg) != 0) {
        fprintf(stderr, "melvo-sim: cannot create a pseudo-terminal: %s\n", strerror(errno));
        return kExitFailure;
    }
    attach_models(o, nullptr); /* served over the MCU only */
    std::string pty = vboard_tty_path();
    if (o.link != nullptr && !make_link(o.link, pty.c_str(), old_link)) {
        vboard_stop();
        return kExitFailure;
    }
    sim_ctl ctl;
    vctl_board board = ctl_board(o, "");
    /* The control's thread keeps its own copy of where the MCU is, read
     * here again only once that thread has ended. */
    std::string plugged = pty;
    board.on_replug = [&](const std::string &now) { relink(o.link, plugged, now); };
    if (!sim_ctl_start(ctl, o.ctl ? o.ctl : "", "", board, o.knobs)) {
        if (o.link != nullptr)
            remove_link(o.link, pty.c_str());
        vboard_stop();
        return kExitFailure;
    }
    printf("%s\n", pty.c_str());
    /* A path that never reached its reader serves nobody. */
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "melvo-sim: write error: %s\n", strerror(errno));
        /* Said once: nothing is left to write at exit. */
        __fpurge(stdout);
        clearerr(stdout);
        if (o.link != nullptr)
            remove_link(o.link, pty.c_str());
        vboard_stop();
        return kExitFailure;
    }
    fprintf(stderr, "melvo-sim: serving the MCU on %s%s%s; interrupt to stop\n", pty.c_str(),
            o.link ? ", linked from " : "", o.link ? o.link : "");
    fprintf(stderr, "melvo-sim: control: MELVO_SIM_CTL=%s melvo-sim ctl show\n", ctl.path.c_str());
    int sig = 0;
    sigwait(&stop, &sig);
    sim_ctl_end(ctl);
    if (o.link != nullptr)
        remove_link(o.link, plugged.c_str());
    vboard_stop();
    return 0;
}

/* ---------------------------------------------------------------- run */

int run(options &o, char **argv)
{
    sim_program p;
    sim_program_block_signals(p);
    o.cfg.tty_link = o.tty;
    o.cfg.spi_path = o.spi;
    o.cfg.i2c_path = "/dev/i2c-1"; /* the bus of the board's AD5338R */
    if (vboard_start(&o.cfg) != 0) {
        fprintf(stderr, "melvo-sim: cannot create a pseudo-terminal: %s\n", strerror(errno));
        return kExitFailure;
    }
    /* Device models attach to the board here, in this process, before its
     * nodes are served: every node they declare reaches the program. */
    attach_models(o, "/dev/spidev0.1");
    if (!sim_program_serve(p)) {
        vboard_stop();
        return kExitFailure;
    }
    sim_ctl ctl;
    if (!sim_ctl_start(ctl, o.ctl ? o.ctl : "", p.dir, ctl_board(o, o.cfg.i2c_path), o.knobs)) {
        sim_program_end(p);
        vboard_stop();
        return kExitFailure;
    }
    if (!sim_program_start(p, argv + o.program, {std::string("MELVO_SIM_TTY=") + o.tty,
                                                 std::string("MELVO_SIM_SPI=") + o.spi,
                                                 std::string("MELVO_SIM_I2C=") + o.cfg.i2c_path,
                                                 "MELVO_SIM_CTL=" + ctl.path, "MELVO_SIM_COMMAND=run"})) {
        sim_ctl_end(ctl);
        sim_program_end(p);
        vboard_stop();
        return kExitFailure;
    }
    int status = sim_program_wait(p);
    sim_ctl_end(ctl);
    sim_program_end(p);
    vboard_stop();
    return sim_exit_status(status);
}

} // namespace

/* melvo-sim decode TRACE: the trace in words, on standard output. */
int melvo_sim_decode(int argc, char **argv)
{
    if (argc < 3)
        return melvo_sim_usage_error("decode: no TRACE given (melvo-sim decode TRACE)");
    if (argc > 3)
        return melvo_sim_usage_error(std::string("decode: unexpected argument '") + argv[3] + "' (one TRACE)");
    const char *path = argv[2];
    FILE *in = strcmp(path, "-") == 0 ? stdin : fopen(path, "r");
    if (in == nullptr) {
        fprintf(stderr, "melvo-sim: decode: cannot open %s: %s\n", path, strerror(errno));
        return kSimExitFailure;
    }
    vtrace::trace t;
    std::string error;
    const bool read = vtrace::read_trace(in, t, error);
    if (in != stdin)
        fclose(in);
    if (!read) {
        fprintf(stderr, "melvo-sim: decode: %s: %s\n", path, error.c_str());
        return kSimExitFailure;
    }
    vdecode::print_trace(t, stdout);
    return 0;
}

namespace {

/* Standard output reached its file, or the status is a failure. */
int check_stdout(int status)
{
    if (fflush(stdout) == 0 && !ferror(stdout) && fclose(stdout) == 0)
        return status;
    fprintf(stderr, "melvo-sim: write error: %s\n", strerror(errno != 0 ? errno : EIO));
    return kExitFailure;
}

/* --help or --version among the command's options (before --): the text
 * to print, or null. `--version VALUE` is left to the command's parser,
 * which names the option that took its place. */
const char *help_or_version(int argc, char **argv, int from)
{
    for (int i = from; i < argc && strcmp(argv[i], "--") != 0; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)
            return usage_text;
        bool alone = i + 1 >= argc || strcmp(argv[i + 1], "--") == 0;
        if (strcmp(argv[i], "--version") == 0 && alone)
            return "melvo-sim " MELVO_VERSION_TEXT "\n";
    }
    return nullptr;
}

int dispatch(int argc, char **argv)
{
    if (argc < 2)
        return usage_error("no command given (serve, run, record, replay, ctl or decode)");
    std::string cmd = argv[1];
    if (cmd == "--version") {
        fputs("melvo-sim " MELVO_VERSION_TEXT "\n", stdout);
        return 0;
    }
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        print_help();
        return 0;
    }
    if (cmd != "serve" && cmd != "run" && cmd != "record" && cmd != "replay" && cmd != "ctl" && cmd != "decode")
        return usage_error("unknown command '" + cmd + "' (serve, run, record, replay, ctl or decode)");
    if (const char *text = help_or_version(argc, argv, 2)) {
        if (text == usage_text)
            print_help();
        else
            fputs(text, stdout);
        return 0;
    }
    if (cmd != "ctl" && cmd != "decode")
        sim_remove_dead_temp_dirs();
    if (cmd == "record")
        return melvo_sim_record(argc, argv);
    if (cmd == "replay")
        return melvo_sim_replay(argc, argv);
    if (cmd == "ctl")
        return melvo_sim_ctl(argc, argv);
    if (cmd == "decode")
        return melvo_sim_decode(argc, argv);
    options o;
    std::string error;
    if (!parse(argc, argv, cmd == "run", o, error))
        return usage_error(error);
    return cmd == "serve" ? serve(o) : run(o, argv);
}

} // namespace

int main(int argc, char **argv)
{
    return check_stdout(dispatch(argc, argv));
}
