/*
 * The MCU of melvo-sim replay, answering on a pseudo-terminal at the recorded
 * port's path: the program's bytes are cut into whole requests, each is
 * matched with the next recorded request (its id byte aside) and answered
 * with the bytes the board sent after it, at their recorded moments under
 * --strict. The port hangs up where the recorded one did. The first
 * difference stops the link and is reported once.
 */
#include "vreplay_parts.h"
#include "vpty.h"
#include "vdecode.h"
#include "vdev.h"
#include "vtrace.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace vreplay_parts {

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

namespace {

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

} // namespace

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

bool mismatch_age(clock_type::duration &since)
{
    std::lock_guard<std::mutex> lock(S().mx);
    if (!S().mismatch)
        return false;
    since = clock_type::now() - S().mismatch_at;
    return true;
}

} // namespace vreplay_parts
