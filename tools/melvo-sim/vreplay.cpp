/*
 * melvo-sim replay: a virtual board served from a trace.
 *
 * The MCU answers on a pseudo-terminal at the recorded port's path: the
 * program's bytes are cut into whole requests, each is matched with the next
 * recorded request (its id byte aside) and answered with the bytes the board
 * sent after it. Each ioctl on a recorded node is matched with the next one
 * recorded on that node and given back its recorded bytes and result. Each
 * device keeps its own order: the processes of a program may interleave
 * their devices differently from one run to the next, never the requests on
 * one device.
 *
 * The first difference stops the program's link (the port hangs up, the
 * nodes fail with EIO), is reported on standard error, and the exit status
 * becomes 1.
 *
 * Here: the command, the replay of the nodes' ioctls and the end-of-run
 * report; the MCU is in vreplay_mcu.cpp.
 */
#include "melvo_sim.h"
#include "vdecode.h"
#include "vdev.h"
#include "vreplay_parts.h"
#include "vtrace.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/prctl.h>
#include <string>
#include <thread>
#include <vector>

using namespace vreplay_parts;

namespace {

/* How long a program has to end by itself after its link was stopped. */
constexpr auto kGrace = std::chrono::seconds(5);

/* ---------------------------------------------------------------- spidev and i2c-dev nodes */

int replay_ioctl(void *ctx, const char *, unsigned long request, void *arg)
{
    auto *node = static_cast<node_script *>(ctx);
    auto start = clock_type::now();
    vtrace::ioctl_call got;
    bool captured = vtrace::capture_call(request, arg, got);
    std::unique_lock<std::mutex> lock(S().mx);
    if (S().mismatch) {
        errno = EIO;
        return -1;
    }
    std::string name = vtrace::request_name(request);
    char number[24];
    snprintf(number, sizeof number, "0x%lx", request);
    std::string what = name.empty() ? std::string(number) : name;
    size_t k = node->next;
    if (k >= node->calls.size()) {
        stop_on_mismatch_locked("melvo-sim: replay: ioctl " + std::to_string(k + 1) + " on " + node->path + " (" +
                                what + ") goes past the end of the trace, which holds " +
                                std::to_string(node->calls.size()) + " ioctl(s) there\n");
        errno = EIO;
        return -1;
    }
    const vtrace::event &e = *node->calls[k];
    vtrace::difference d;
    if (!captured || vtrace::calls_differ(e.call, got, d)) {
        if (!captured)
            d.what = "argument (unreadable)";
        std::string expected = vtrace::request_name(e.call.request);
        if (expected.empty()) {
            snprintf(number, sizeof number, "0x%lx", e.call.request);
            expected = number;
        }
        std::string names = expected == what ? " (" + what + ")" : "";
        std::string also = expected == what ? "" : " (expected " + expected + ", received " + what + ")";
        stop_on_mismatch_locked("melvo-sim: replay: mismatch at " + where(e) + ", ioctl " + std::to_string(k + 1) +
                                " on " + node->path + names + ": " + d.what + " differs" + also + "\n" +
                                "  expected: " + vdecode::ioctl_call(e.call) + "\n" +
                                (captured ? "  received: " + vdecode::ioctl_call(got, false) + "\n" : std::string()) +
                                vtrace::hex_marked(d.expected, d.received,
                                                   vtrace::first_difference(d.expected, d.received), "  "));
        errno = EIO;
        return -1;
    }
    node->next++;
    bool strict = S().strict;
    lock.unlock();
    if (strict)
        std::this_thread::sleep_until(start + std::chrono::microseconds(e.call.duration_us));
    return vtrace::answer_call(e.call, arg);
}

const vdev_ops replay_ops = {replay_ioctl};

/* ---------------------------------------------------------------- what was left */

/* The recorded requests the program did not send, one line per device;
 * true when there were none. */
bool report_left(bool check)
{
    std::lock_guard<std::mutex> lock(S().mx);
    const char *who = check ? "melvo-sim: replay --check: " : "melvo-sim: replay: ";
    bool all_used = true;
    if (!S().tty.empty()) {
        size_t total = S().script.exchanges.size();
        size_t at = 0;
        bool tail_same = S().tail_matched ||
                         (S().cut.pending.empty() == S().script.tail.empty() &&
                          (S().script.tail.empty() || vtrace::requests_match(S().script.tail, S().cut.pending, at)));
        if (S().next < total) {
            const vtrace::exchange &x = S().script.exchanges[S().next];
            fprintf(stderr, "%sthe program sent %zu of the %zu recorded requests on %s; the next was %s at event %llu "
                            "(line %zu)\n",
                    who, S().next, total, S().tty.c_str(), vtrace::mcu_request_name(x.request).c_str(),
                    static_cast<unsigned long long>(x.n), x.line);
            all_used = false;
        } else if (!tail_same) {
            fprintf(stderr, "%sthe program left %zu bytes of an unfinished request on %s; the recorded run left %zu\n",
                    who, S().cut.pending.size(), S().tty.c_str(), S().script.tail.size());
            all_used = false;
        }
    }
    for (const auto &entry : S().nodes) {
        const node_script *n = entry.second;
        if (n->next < n->calls.size()) {
            const vtrace::event &e = *n->calls[n->next];
            fprintf(stderr, "%sthe program made %zu of the %zu recorded ioctls on %s; the next was at event %llu "
                            "(line %zu)\n",
                    who, n->next, n->calls.size(), n->path.c_str(), static_cast<unsigned long long>(e.n), e.line);
            all_used = false;
        }
    }
    return all_used;
}

/* ---------------------------------------------------------------- command line */

struct replay_options {
    std::string trace;
    bool strict = false, check = false;
    int program = -1;
};

bool parse(int argc, char **argv, replay_options &o, std::string &error)
{
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--strict") {
            o.strict = true;
        } else if (a == "--check") {
            o.check = true;
        } else if (a == "--") {
            if (i + 1 >= argc) {
                error = "replay: no PROGRAM given after --";
                return false;
            }
            o.program = i + 1;
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            error = "replay: unknown option '" + a + "'";
            return false;
        } else if (o.trace.empty()) {
            o.trace = a;
        } else {
            error = "replay: unexpected argument '" + a + "' (one TRACE; PROGRAM goes after --)";
            return false;
        }
    }
    if (o.trace.empty()) {
        error = "replay: no TRACE given (melvo-sim replay TRACE [--strict] [--check] -- PROGRAM [ARGS...])";
        return false;
    }
    if (o.program < 0) {
        error = "replay: no PROGRAM given (melvo-sim replay TRACE [--strict] [--check] -- PROGRAM [ARGS...])";
        return false;
    }
    return true;
}

} // namespace

int melvo_sim_replay(int argc, char **argv)
{
    replay_options o;
    std::string error;
    if (!parse(argc, argv, o, error))
        return melvo_sim_usage_error(error);

    FILE *in = fopen(o.trace.c_str(), "r");
    if (in == nullptr) {
        fprintf(stderr, "melvo-sim: replay: cannot open %s: %s\n", o.trace.c_str(), strerror(errno));
        return kSimExitFailure;
    }
    replay_state &s = S();
    bool read = vtrace::read_trace(in, s.t, error);
    fclose(in);
    if (!read) {
        fprintf(stderr, "melvo-sim: replay: %s: %s\n", o.trace.c_str(), error.c_str());
        return kSimExitFailure;
    }
    if (!s.t.ended)
        fprintf(stderr, "melvo-sim: replay: %s has no end line (cut short?); replaying its %zu event(s)\n",
                o.trace.c_str(), s.t.events.size());
    s.trace_path = o.trace;
    s.strict = o.strict;
    s.tty = s.t.head.tty;
    if (!s.tty.empty())
        s.script = vtrace::tty_script_of(s.t, s.tty);
    /* A node named twice, or also as the port, would be served twice. */
    std::vector<std::string> named = s.t.head.spi;
    named.insert(named.end(), s.t.head.i2c.begin(), s.t.head.i2c.end());
    if (!s.tty.empty())
        named.push_back(s.tty);
    for (size_t i = 0; i < named.size(); i++)
        for (size_t j = i + 1; j < named.size(); j++)
            if (named[i] == named[j]) {
                fprintf(stderr, "melvo-sim: replay: %s: the header names '%s' twice\n", o.trace.c_str(),
                        named[i].c_str());
                return kSimExitFailure;
            }
    for (const auto *list : {&s.t.head.spi, &s.t.head.i2c})
        for (const std::string &path : *list)
            s.nodes[path] = new node_script{path, {}, 0};
    for (const vtrace::event &e : s.t.events)
        if (e.what == vtrace::kind::ioctl)
            s.nodes[e.dev]->calls.push_back(&e);

    sim_program p;
    sim_program_block_signals(p);
    for (auto &entry : s.nodes)
        if (vdev_declare(entry.first.c_str(), &replay_ops, entry.second) != 0) {
            fprintf(stderr, "melvo-sim: replay: cannot serve %s to the program: %s\n", entry.first.c_str(),
                    strerror(errno));
            return kSimExitFailure;
        }
    if ((!s.tty.empty() && !start_mcu()) || !sim_program_serve(p)) {
        stop_mcu();
        return kSimExitFailure;
    }
    /* The program finds the board where the trace had it. */
    std::vector<std::string> env{"MELVO_SIM_COMMAND=replay"};
    if (!s.tty.empty())
        env.push_back("MELVO_SIM_TTY=" + s.tty);
    if (!s.t.head.spi.empty())
        env.push_back("MELVO_SIM_SPI=" + s.t.head.spi.front());
    if (!s.t.head.i2c.empty())
        env.push_back("MELVO_SIM_I2C=" + s.t.head.i2c.front());
    /* Whatever the program starts and leaves behind becomes a child of
     * this process, so that after a mismatch all of it can be ended. */
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (!sim_program_start(p, argv + o.program, env)) {
        sim_program_end(p);
        stop_mcu();
        return kSimExitFailure;
    }
    /* A program whose link was stopped has a while to end by itself; then
     * it and every process it started get SIGTERM, and SIGKILL as long
     * again later. */
    bool termed = false, killed = false;
    auto end_after_mismatch = [&] {
        clock_type::duration since{};
        if (!mismatch_age(since))
            return;
        if (!termed && since > kGrace) {
            sim_signal_descendants(SIGTERM);
            termed = true;
        } else if (termed && !killed && since > kGrace * 2) {
            sim_signal_descendants(SIGKILL);
            killed = true;
        }
    };
    int wait_status = sim_program_wait(p, end_after_mismatch);
    if (s.mismatch)
        sim_end_descendants(end_after_mismatch);
    else
        sim_reap_descendants();
    int status = sim_exit_status(wait_status);
    sim_program_end(p);
    stop_mcu();
    if (s.mismatch)
        return kSimExitFailure;
    bool all_used = report_left(o.check);
    if (!o.check)
        return status;
    if (s.t.ended && status != s.t.status) {
        fprintf(stderr, "melvo-sim: replay --check: the program exited with status %d; the recorded run with %d\n",
                status, s.t.status);
        return kSimExitFailure;
    }
    return all_used ? 0 : kSimExitFailure;
}
