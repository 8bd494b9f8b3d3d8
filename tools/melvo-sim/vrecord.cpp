/*
 * melvo-sim record: an unmodified program on the real board, and a trace of
 * everything that crossed the board's devices.
 *
 * The MCU's serial port is opened here and relayed to a pseudo-terminal
 * that the program gets at the port's own path (the device layer redirects
 * it), so the program's reads and writes are its own and nothing of them is
 * intercepted: the relay writes down each chunk as it passes. The spidev and
 * i2c-dev nodes named are opened here too and declared to the program as the
 * board's nodes; each ioctl on them travels here, goes to the real device
 * with the program's own argument, and is written down with what came back.
 *
 * The trace is written a line at a time to TRACE.partial beside its name
 * and gets its name only once whole (end line written, data on the disk):
 * a recording cut short leaves the partial file, never a half trace under
 * the name asked for.
 */
#include "melvo_sim.h"
#include "vdev.h"
#include "vrelay.h"
#include "vtrace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

/* ---------------------------------------------------------------- command line */

struct record_options {
    std::string tty, out;
    bool tty_given = false;
    std::vector<std::string> spi, i2c;
    int program = -1;
};

bool parse(int argc, char **argv, record_options &o, std::string &error)
{
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--tty" || a == "--spi" || a == "--i2c" || a == "--out") {
            if (value == nullptr || value[0] == '\0') {
                error = a + " needs " + (a == "--out" ? "a TRACE file" : "a PATH");
                return false;
            }
            if ((a == "--tty" && o.tty_given) || (a == "--out" && !o.out.empty())) {
                error = "record: " + a + " given twice ('" + value + "')";
                return false;
            }
            if (a != "--out" && value[0] != '/') {
                error = "record: " + a + ": '" + value + "' is not an absolute path";
                return false;
            }
            if (a == "--tty") {
                o.tty = value;
                o.tty_given = true;
            } else if (a == "--out") {
                o.out = value;
            } else {
                (a == "--spi" ? o.spi : o.i2c).push_back(value);
            }
            i++;
        } else if (a == "--") {
            if (i + 1 >= argc) {
                error = "record: no PROGRAM given after --";
                return false;
            }
            o.program = i + 1;
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            error = "record: unknown option '" + a + "'";
            return false;
        } else {
            error = "record: unexpected argument '" + a + "' (PROGRAM goes after --)";
            return false;
        }
    }
    if (o.program < 0) {
        error = "record: no PROGRAM given (melvo-sim record [--tty PATH] [--spi PATH]... [--i2c PATH]... "
                "--out TRACE -- PROGRAM [ARGS...])";
        return false;
    }
    if (o.out.empty()) {
        error = "record: no --out TRACE given";
        return false;
    }
    /* The MCU's port by default, unless only nodes are asked for. */
    if (!o.tty_given && o.spi.empty() && o.i2c.empty())
        o.tty = "/dev/ttyACM0";
    std::vector<std::string> all = o.spi;
    all.insert(all.end(), o.i2c.begin(), o.i2c.end());
    if (!o.tty.empty())
        all.push_back(o.tty);
    for (size_t i = 0; i < all.size(); i++)
        for (size_t j = i + 1; j < all.size(); j++)
            if (all[i] == all[j]) {
                error = "record: '" + all[i] + "' is named twice";
                return false;
            }
    return true;
}

std::string utc_now()
{
    char buf[32];
    time_t t = time(nullptr);
    tm tmv{};
    gmtime_r(&t, &tmv);
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tmv);
    return buf;
}

} // namespace

int melvo_sim_record(int argc, char **argv)
{
    record_options o;
    std::string error;
    if (!parse(argc, argv, o, error))
        return melvo_sim_usage_error(error);

    sim_program p;
    sim_program_block_signals(p);
    /* Never over a file that is not this recording's. */
    struct stat st;
    if (lstat(o.out.c_str(), &st) == 0) {
        fprintf(stderr, "melvo-sim: record: %s already exists; not replacing it\n", o.out.c_str());
        return kSimExitFailure;
    }
    const std::string partial = o.out + ".partial";
    int out_fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out_fd < 0) {
        if (errno == EEXIST)
            fprintf(stderr, "melvo-sim: record: %s already exists (a recording cut short?); not replacing it\n",
                    partial.c_str());
        else
            fprintf(stderr, "melvo-sim: record: cannot create %s: %s\n", partial.c_str(), strerror(errno));
        return kSimExitFailure;
    }
    auto give_up = [&] {
        close(out_fd);
        unlink(partial.c_str());
        return kSimExitFailure;
    };
    /* The real devices, opened before their paths are declared here. */
    std::vector<std::pair<std::string, int>> nodes;
    for (const auto *list : {&o.spi, &o.i2c})
        for (const std::string &path : *list) {
            int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) {
                fprintf(stderr, "melvo-sim: record: cannot open %s: %s\n", path.c_str(), strerror(errno));
                return give_up();
            }
            nodes.emplace_back(path, fd);
        }
    if (!o.tty.empty() && !vrelay_tty_open(o.tty))
        return give_up();

    vtrace::header h;
    h.start = utc_now();
    h.tty = o.tty;
    h.spi = o.spi;
    h.i2c = o.i2c;
    for (int i = o.program; i < argc; i++)
        h.argv.push_back(argv[i]);
    if (!vrelay_trace_open(out_fd, h)) {
        fprintf(stderr, "melvo-sim: record: cannot write %s: %s\n", partial.c_str(), strerror(errno));
        unlink(partial.c_str());
        return kSimExitFailure;
    }
    for (const auto &n : nodes)
        if (vrelay_declare_node(n.first, n.second) != 0) {
            fprintf(stderr, "melvo-sim: record: cannot serve %s to the program: %s\n", n.first.c_str(),
                    strerror(errno));
            vrelay_trace_close(kSimExitFailure);
            unlink(partial.c_str());
            return kSimExitFailure;
        }
    std::string slave;
    bool failed = false;
    if (!o.tty.empty()) {
        if (!vrelay_start(slave)) {
            failed = true;
        } else if (vdev_redirect(o.tty.c_str(), slave.c_str()) != 0) {
            fprintf(stderr, "melvo-sim: record: cannot redirect %s: %s\n", o.tty.c_str(), strerror(errno));
            failed = true;
        }
    }
    if (failed) {
        vrelay_stop();
        vrelay_trace_close(kSimExitFailure);
        unlink(partial.c_str());
        return kSimExitFailure;
    }
    if (!sim_program_serve(p)) {
        vrelay_stop();
        vrelay_trace_close(kSimExitFailure);
        unlink(partial.c_str());
        return kSimExitFailure;
    }
    /* Devices not named pass through to the host's own, unrecorded. */
    if (!sim_program_start(p, argv + o.program, {"MELVO_SIM_PASS_OTHERS=1", "MELVO_SIM_COMMAND=record"})) {
        sim_program_end(p);
        vrelay_stop();
        vrelay_trace_close(kSimExitFailure);
        unlink(partial.c_str());
        return kSimExitFailure;
    }
    int status = sim_exit_status(sim_program_wait(p));
    sim_program_end(p);
    vrelay_stop();
    if (!vrelay_trace_close(status)) {
        fprintf(stderr, "melvo-sim: record: write error: %s: %s; no trace written\n", partial.c_str(),
                strerror(errno));
        unlink(partial.c_str());
        return status != 0 ? status : kSimExitFailure;
    }
    /* link() never replaces: a file made at the name meanwhile stays. */
    if (link(partial.c_str(), o.out.c_str()) != 0) {
        fprintf(stderr, "melvo-sim: record: cannot name the trace %s: %s; it is left in %s\n", o.out.c_str(),
                strerror(errno), partial.c_str());
        return status != 0 ? status : kSimExitFailure;
    }
    unlink(partial.c_str());
    return status;
}
