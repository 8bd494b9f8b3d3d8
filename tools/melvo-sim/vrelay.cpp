/*
 * The recording side of melvo-sim record. The MCU's serial port is relayed
 * to a pseudo-terminal that the program gets at the port's own path, so the
 * program's reads and writes are its own and nothing of them is
 * intercepted: the relay writes down each chunk as it passes. The nodes
 * named are declared to the program as the board's; each ioctl on them
 * travels here, goes to the real device with the program's own argument,
 * and is written down with what came back.
 */
#include "vrelay.h"
#include "vpty.h"
#include "vdev.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

/* ---------------------------------------------------------------- the trace being written */

struct writer {
    std::mutex mx;
    FILE *out = nullptr;
    std::string path;
    uint64_t n = 0;
    std::chrono::steady_clock::time_point t0;
    bool failed = false;
    int error = 0;
};

writer &W()
{
    static writer *w = new writer;
    return *w;
}

int64_t now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - W().t0).count();
}

/* Writes one event; `line` is given its number and time. Each line goes out
 * at once, so a trace stays whole up to its last event whatever stops the
 * recording. */
template <typename Line>
void write_event(Line line)
{
    std::lock_guard<std::mutex> lock(W().mx);
    std::string text = line(++W().n, now_us());
    if (!W().failed && (fputs(text.c_str(), W().out) == EOF || fflush(W().out) != 0)) {
        W().failed = true;
        W().error = errno;
    }
}

/* ---------------------------------------------------------------- spidev and i2c-dev nodes */

struct real_node {
    std::string path;
    int fd = -1;
};

int record_ioctl(void *ctx, const char *, unsigned long request, void *arg)
{
    auto *node = static_cast<real_node *>(ctx);
    vtrace::ioctl_call call;
    bool captured = vtrace::capture_call(request, arg, call);
    auto start = std::chrono::steady_clock::now();
    int rc = ioctl(node->fd, request, arg);
    int error = errno;
    if (captured) {
        vtrace::capture_result(call, arg, rc, error);
        call.duration_us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        write_event([&](uint64_t n, int64_t t) { return vtrace::ioctl_line(n, t, node->path, call); });
    }
    errno = error;
    return rc;
}

const vdev_ops record_ops = {record_ioctl};

/* ---------------------------------------------------------------- the serial relay */

struct relay_state {
    std::string tty; /* the port's path, as the trace names it */
    int real = -1;
    int master = -1;
    int slave_keep = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
    std::atomic<bool> hung_up{false};
};

relay_state &R()
{
    static relay_state *r = new relay_state;
    return *r;
}

/* Writes what it can of buf to fd; false when fd is gone. */
bool flush_some(int fd, std::vector<uint8_t> &buf)
{
    while (!buf.empty()) {
        ssize_t n = write(fd, buf.data(), buf.size());
        if (n > 0) {
            buf.erase(buf.begin(), buf.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && errno == EAGAIN;
    }
    return true;
}

/* The port went away (the board unplugged or reset): the program sees its
 * own port hang up, as it would on the board. */
void hang_up_program_side()
{
    vpty_let_program_read(R().slave_keep);
    write_event([](uint64_t n, int64_t t) { return vtrace::hangup_line(n, t, R().tty); });
    R().hung_up = true;
    close(R().slave_keep);
    close(R().master);
    close(R().real);
    R().slave_keep = R().master = R().real = -1;
}

void relay_loop()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    /* Room enough that a full bulk exchange (4 KiB each way) never waits
     * on the other side before it is read. */
    constexpr size_t kHold = 65536;
    std::vector<uint8_t> to_real, to_prog;
    uint8_t buf[4096];
    bool stopping = false;
    for (;;) {
        if (R().real < 0)
            return;
        pollfd fds[3] = {{R().master, static_cast<short>(to_real.size() < kHold ? POLLIN : 0), 0},
                         {R().real, static_cast<short>(to_prog.size() < kHold ? POLLIN : 0), 0},
                         {R().wake[0], POLLIN, 0}};
        if (!to_prog.empty())
            fds[0].events |= POLLOUT;
        if (!to_real.empty())
            fds[1].events |= POLLOUT;
        /* After the program ended: what is still on the way, then stop. */
        int rc = poll(fds, stopping ? 2 : 3, stopping ? 0 : -1);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0 && stopping)
            return;
        if (fds[2].revents != 0 && !stopping) {
            stopping = true;
            continue;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            ssize_t n = read(R().master, buf, sizeof buf);
            if (n > 0) {
                write_event([&](uint64_t k, int64_t t) { return vtrace::chunk_line(k, t, R().tty, true, buf, static_cast<size_t>(n)); });
                to_real.insert(to_real.end(), buf, buf + n);
            }
        }
        bool gone = (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        if ((fds[1].revents & POLLIN) != 0) {
            ssize_t n = read(R().real, buf, sizeof buf);
            if (n > 0) {
                write_event([&](uint64_t k, int64_t t) { return vtrace::chunk_line(k, t, R().tty, false, buf, static_cast<size_t>(n)); });
                to_prog.insert(to_prog.end(), buf, buf + n);
                gone = false; /* read all it holds first */
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                gone = true;
            }
        }
        if (!to_prog.empty())
            flush_some(R().master, to_prog);
        if (!to_real.empty() && !flush_some(R().real, to_real))
            gone = true;
        if (gone) {
            if (!to_prog.empty())
                flush_some(R().master, to_prog);
            hang_up_program_side();
            return;
        }
        if (stopping && to_real.empty() && to_prog.empty() && (fds[0].revents & POLLIN) == 0 &&
            (fds[1].revents & POLLIN) == 0)
            return;
    }
}

/* The real port as the library sets it: raw, 115200 baud. */
bool open_real_tty(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "melvo-sim: record: cannot open the MCU's serial port %s: %s\n", path.c_str(),
                strerror(errno));
        return false;
    }
    /* A regular file or a FIFO would be recorded as the board's answers. */
    if (!isatty(fd)) {
        fprintf(stderr, "melvo-sim: record: %s is not a terminal, so not the MCU's serial port\n", path.c_str());
        close(fd);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        fprintf(stderr, "melvo-sim: record: %s is in use by another process\n", path.c_str());
        close(fd);
        return false;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetispeed(&tio, B115200);
        cfsetospeed(&tio, B115200);
        tio.c_cflag |= CLOCAL | CREAD;
        tcsetattr(fd, TCSANOW, &tio);
    }
    R().real = fd;
    return true;
}

} // namespace

bool vrelay_trace_open(int fd, const vtrace::header &h)
{
    W().out = fdopen(fd, "w");
    if (W().out == nullptr)
        return false;
    W().t0 = std::chrono::steady_clock::now();
    W().n = 0;
    W().failed = false;
    if (fputs(vtrace::header_line(h).c_str(), W().out) == EOF || fflush(W().out) != 0) {
        W().failed = true;
        W().error = errno;
    }
    return !W().failed;
}

bool vrelay_trace_close(int status)
{
    write_event([&](uint64_t n, int64_t t) { return vtrace::end_line(n, t, status); });
    bool failed = W().failed;
    int error = W().error;
    /* A full disk may only say so when the data goes down. */
    if (!failed && fsync(fileno(W().out)) != 0 && errno != EINVAL) {
        failed = true;
        error = errno;
    }
    if (fclose(W().out) != 0 && !failed) {
        failed = true;
        error = errno;
    }
    W().out = nullptr;
    errno = error;
    return !failed;
}

bool vrelay_tty_open(const std::string &path)
{
    R().tty = path;
    return open_real_tty(path);
}

int vrelay_declare_node(const std::string &path, int fd)
{
    /* Lives as long as the declaration may: the process. */
    return vdev_declare(path.c_str(), &record_ops, new real_node{path, fd});
}

bool vrelay_start(std::string &slave)
{
    R().master = vpty_open(slave, vpty_mode::raw);
    if (R().master < 0 || pipe2(R().wake, O_CLOEXEC) != 0) {
        fprintf(stderr, "melvo-sim: record: cannot create a pseudo-terminal: %s\n", strerror(errno));
        return false;
    }
    /* Held here, so that the pty outlives each of the program's opens as
     * the board's port does. */
    R().slave_keep = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    R().thread = std::thread(relay_loop);
    return true;
}

void vrelay_stop(void)
{
    if (!R().thread.joinable())
        return;
    char c = 1;
    (void)!write(R().wake[1], &c, 1);
    R().thread.join();
}

