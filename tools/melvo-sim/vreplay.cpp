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
 */
#include "melvo_sim.h"
#include "vpty.h"
#include "vdecode.h"
#include "vdev.h"
#include "vtrace.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <dirent.h>
#include <functional>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

/* How long a program has to end by itself after its link was stopped. */
constexpr auto kGrace = std::chrono::seconds(5);

struct node_script {
    std::string path;
    std::vector<const vtrace::event *> calls;
    size_t next = 0;
};

struct scheduled {
    clock_type::time_point due;
    std::vector<uint8_t> bytes;
    bool hangup;
};

struct replay_state {
    std::mutex mx;
    std::string trace_path;
    bool strict = false;
    vtrace::trace t;

    std::string tty;
    vtrace::tty_script script;
    size_t next = 0;
    vtrace::mcu_cutter cut;
    std::vector<scheduled> queue;
    bool hangup_armed = false; /* its moment has come; it waits for the tail */
    bool tail_matched = false; /* the program sent the unfinished request's bytes */
    int master = -1, slave_keep = -1;
    int wake[2] = {-1, -1};
    std::thread thread;

    std::map<std::string, node_script *> nodes;

    std::atomic<bool> mismatch{false};
    clock_type::time_point mismatch_at; /* under mx: set with mismatch, read by the waiting thread */
};

replay_state &S()
{
    static replay_state *s = new replay_state;
    return *s;
}

/* Called with S().mx held. */
void close_link_locked()
{
    vpty_let_program_read(S().slave_keep);
    if (S().slave_keep >= 0)
        close(S().slave_keep);
    if (S().master >= 0)
        close(S().master);
    S().slave_keep = S().master = -1;
    S().queue.clear();
    S().hangup_armed = false;
}

/* Called with S().mx held: the report is printed once, then the link stops. */
void stop_on_mismatch_locked(const std::string &report)
{
    if (S().mismatch.exchange(true))
        return;
    S().mismatch_at = clock_type::now();
    fprintf(stderr, "%smelvo-sim: replay: the program's link to the board is stopped\n", report.c_str());
    fflush(stderr);
    close_link_locked();
}

std::string where(const vtrace::event &e)
{
    return "event " + std::to_string(e.n) + " (line " + std::to_string(e.line) + " of " + S().trace_path + ")";
}

/* ---------------------------------------------------------------- the MCU */

std::string spaced_hex(const std::vector<uint8_t> &v)
{
    std::string out;
    for (size_t i = 0; i < v.size() && i < 48; i++) {
        char b[4];
        snprintf(b, sizeof b, i ? " %02x" : "%02x", v[i]);
        out += b;
    }
    return out + (v.size() > 48 ? " ..." : "");
}

bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EAGAIN) {
            pollfd f{fd, POLLOUT, 0};
            if (poll(&f, 1, 1000) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

/* The recorded port hung up after the last request (and after the first
 * bytes of an unfinished one, the script's tail): a hang-up waits in the
 * queue. Called with S().mx held. */
bool hangup_queued()
{
    if (S().hangup_armed)
        return true;
    for (const scheduled &s : S().queue)
        if (s.hangup)
            return true;
    return false;
}

/* The answers still queued go first, then the port hangs up. */
void hang_up_now()
{
    for (const scheduled &a : S().queue)
        if (!a.hangup)
            write_all(S().master, a.bytes.data(), a.bytes.size());
    close_link_locked();
}

/* The headline's end for two requests that differ from byte `at`: their
 * types when those differ, else what of the same type differs. */
std::string what_differs(const std::vector<uint8_t> &expected, const std::vector<uint8_t> &received, size_t at)
{
    const std::string e = vtrace::mcu_request_name(expected), r = vtrace::mcu_request_name(received);
    if (e != r)
        return ": expected " + e + ", received " + r;
    if (expected.size() != received.size())
        return " (" + e + "): the length differs (expected " + std::to_string(expected.size()) + " bytes, received " +
               std::to_string(received.size()) + ")";
    return " (" + e + "): the payload differs at byte " + std::to_string(at);
}

/* Called with S().mx held, for each whole request the program sent. */
void on_request(const std::vector<uint8_t> &request, clock_type::time_point whole)
{
    if (S().mismatch)
        return;
    /* In the recorded run the port hung up before this request reached the
     * board: it is lost with the port, as it was then. */
    if (hangup_queued()) {
        /* It may hold the unfinished request's bytes of the recorded run,
         * and more that never reached the board then. */
        size_t at = 0;
        const std::vector<uint8_t> &tail = S().script.tail;
        std::vector<uint8_t> head(request.begin(), request.begin() + static_cast<long>(std::min(tail.size(), request.size())));
        S().tail_matched = S().tail_matched || (!tail.empty() && vtrace::requests_match(tail, head, at));
        hang_up_now();
        return;
    }
    size_t k = S().next;
    if (k >= S().script.exchanges.size()) {
        stop_on_mismatch_locked("melvo-sim: replay: request " + std::to_string(k + 1) + " on " + S().tty + " (" +
                                vtrace::mcu_request_name(request) + ") goes past the end of the trace, which holds " +
                                std::to_string(S().script.exchanges.size()) + " request(s) there\n" +
                                "  received: " + vdecode::mcu_request(request) + "\n" +
                                "  received (" + std::to_string(request.size()) + " bytes): " +
                                spaced_hex(request) + "\n");
        return;
    }
    const vtrace::exchange &x = S().script.exchanges[k];
    size_t at = 0;
    if (!vtrace::requests_match(x.request, request, at)) {
        vtrace::event e;
        e.n = x.n;
        e.line = x.line;
        stop_on_mismatch_locked("melvo-sim: replay: mismatch at " + where(e) + ", request " + std::to_string(k + 1) +
                                " on " + S().tty + what_differs(x.request, request, at) + "\n" +
                                "  expected: " + vdecode::mcu_request(x.request) + "\n" +
                                "  received: " + vdecode::mcu_request(request) + "\n" +
                                vtrace::hex_marked(x.request, request, at, "  "));
        return;
    }
    S().next++;
    if (S().strict) {
        for (const vtrace::answer_chunk &c : x.answer)
            S().queue.push_back({whole + std::chrono::microseconds(c.delay_us), c.bytes, false});
    } else {
        std::vector<uint8_t> all;
        for (const vtrace::answer_chunk &c : x.answer)
            all.insert(all.end(), c.bytes.begin(), c.bytes.end());
        if (!all.empty())
            S().queue.push_back({whole, std::move(all), false});
    }
    /* A hang-up keeps its recorded moment either way. */
    if (x.hangup)
        S().queue.push_back({whole + std::chrono::microseconds(x.hangup_delay_us), {}, true});
}

/* Reads what the program sent on the port and takes each whole request.
 * Called with S().mx held; false when nothing could be read. */
bool take_requests(int master)
{
    uint8_t buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0)
        return false;
    auto whole = clock_type::now();
    S().cut.feed(buf, static_cast<size_t>(n));
    std::vector<uint8_t> m;
    while (S().cut.next(m))
        on_request(m, whole);
    /* The port hung up right after these bytes of an unfinished
     * request: at once, so that the rest of it fails to go out
     * as it did then. */
    size_t tail = S().script.tail.size();
    if (S().master >= 0 && tail > 0 && S().cut.pending.size() >= tail && hangup_queued()) {
        size_t at = 0;
        std::vector<uint8_t> head(S().cut.pending.begin(), S().cut.pending.begin() + static_cast<long>(tail));
        S().tail_matched = vtrace::requests_match(S().script.tail, head, at);
        hang_up_now();
    }
    return true;
}

/* When the program has ended: what it sent last may still wait in the
 * port, unread (a request past the end of the trace, a last mismatch);
 * it is judged like the rest before the run is. */
void take_what_is_left()
{
    std::lock_guard<std::mutex> lock(S().mx);
    for (;;) {
        const int master = S().master;
        pollfd fd = {master, POLLIN, 0};
        if (master < 0 || poll(&fd, 1, 0) <= 0 || (fd.revents & POLLIN) == 0 || !take_requests(master))
            return;
    }
}

void mcu_loop()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        std::unique_lock<std::mutex> lock(S().mx);
        int master = S().master;
        int timeout = -1;
        auto now = clock_type::now();
        for (const scheduled &s : S().queue) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.due - now).count() + 1;
            if (ms < 0)
                ms = 0;
            if (timeout < 0 || ms < timeout)
                timeout = static_cast<int>(ms);
        }
        lock.unlock();
        pollfd fds[2] = {{S().wake[0], POLLIN, 0}, {master, POLLIN, 0}};
        int rc = poll(fds, master >= 0 ? 2 : 1, timeout);
        if (rc < 0 && errno != EINTR)
            return;
        if (fds[0].revents != 0) {
            take_what_is_left();
            return;
        }
        lock.lock();
        if (master >= 0 && S().master == master && (fds[1].revents & POLLIN) != 0)
            (void)take_requests(master);
        /* The answers that are due, in order. */
        now = clock_type::now();
        while (!S().queue.empty() && S().queue.front().due <= now && S().master >= 0) {
            scheduled s = std::move(S().queue.front());
            S().queue.erase(S().queue.begin());
            if (s.hangup && S().cut.pending.size() < S().script.tail.size())
                S().hangup_armed = true; /* when the tail has come, above */
            else if (s.hangup)
                close_link_locked();
            else
                write_all(S().master, s.bytes.data(), s.bytes.size());
        }
    }
}

bool start_mcu()
{
    std::string slave;
    S().master = vpty_open(slave, vpty_mode::raw);
    if (S().master < 0 || pipe2(S().wake, O_CLOEXEC) != 0) {
        fprintf(stderr, "melvo-sim: replay: cannot create a pseudo-terminal: %s\n", strerror(errno));
        return false;
    }
    S().slave_keep = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    /* Bytes that waited in the port before the first request: the
     * program's open drains them, as it did on the board. */
    if (!S().script.prelude.empty())
        write_all(S().master, S().script.prelude.data(), S().script.prelude.size());
    if (S().script.prelude_hangup)
        close_link_locked();
    if (vdev_redirect(S().tty.c_str(), slave.c_str()) != 0) {
        fprintf(stderr, "melvo-sim: replay: cannot redirect %s: %s\n", S().tty.c_str(), strerror(errno));
        return false;
    }
    S().thread = std::thread(mcu_loop);
    return true;
}

/* Ends the MCU's thread, then closes the pty's ends and the wake pipe. */
void stop_mcu()
{
    if (S().thread.joinable()) {
        char c = 1;
        (void)!write(S().wake[1], &c, 1);
        S().thread.join();
    }
    std::lock_guard<std::mutex> lock(S().mx);
    close_link_locked();
    for (int &fd : S().wake) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

/* How long ago the link was stopped on a mismatch; false when it was not. */
bool mismatch_age(clock_type::duration &since)
{
    std::lock_guard<std::mutex> lock(S().mx);
    if (!S().mismatch)
        return false;
    since = clock_type::now() - S().mismatch_at;
    return true;
}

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
    std::vector<std::string> env;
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
