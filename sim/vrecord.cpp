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
 */
#include "melvo_sim.h"
#include "vdev.h"
#include "vtrace.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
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

int open_pty(std::string &slave_path)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master < 0)
        return -1;
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        close(master);
        return -1;
    }
    /* Raw from the start: a program that sets nothing still gets the
     * board's bytes as they are, and its own are not echoed back to it. */
    termios tio{};
    if (tcgetattr(master, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(master, TCSANOW, &tio);
    }
    slave_path = name;
    return master;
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

bool start_relay()
{
    std::string slave;
    R().master = open_pty(slave);
    if (R().master < 0 || pipe2(R().wake, O_CLOEXEC) != 0) {
        fprintf(stderr, "melvo-sim: record: cannot create a pseudo-terminal: %s\n", strerror(errno));
        return false;
    }
    /* Held here, so that the pty outlives each of the program's opens as
     * the board's port does. */
    R().slave_keep = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (vdev_redirect(R().tty.c_str(), slave.c_str()) != 0) {
        fprintf(stderr, "melvo-sim: record: cannot redirect %s: %s\n", R().tty.c_str(), strerror(errno));
        return false;
    }
    R().thread = std::thread(relay_loop);
    return true;
}

void stop_relay()
{
    if (!R().thread.joinable())
        return;
    char c = 1;
    (void)!write(R().wake[1], &c, 1);
    R().thread.join();
}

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
    int out_fd = open(o.out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out_fd < 0) {
        if (errno == EEXIST)
            fprintf(stderr, "melvo-sim: record: %s already exists; not replacing it\n", o.out.c_str());
        else
            fprintf(stderr, "melvo-sim: record: cannot create %s: %s\n", o.out.c_str(), strerror(errno));
        return kSimExitFailure;
    }
    W().out = fdopen(out_fd, "w");
    W().path = o.out;

    /* The real devices, opened before their paths are declared here. */
    std::vector<real_node *> nodes;
    auto give_up = [&] {
        fclose(W().out);
        unlink(o.out.c_str());
        return kSimExitFailure;
    };
    for (const auto *list : {&o.spi, &o.i2c})
        for (const std::string &path : *list) {
            auto *n = new real_node{path, open(path.c_str(), O_RDWR | O_CLOEXEC)};
            if (n->fd < 0) {
                fprintf(stderr, "melvo-sim: record: cannot open %s: %s\n", path.c_str(), strerror(errno));
                return give_up();
            }
            nodes.push_back(n);
        }
    R().tty = o.tty;
    if (!o.tty.empty() && !open_real_tty(o.tty))
        return give_up();

    vtrace::header h;
    h.start = utc_now();
    h.tty = o.tty;
    h.spi = o.spi;
    h.i2c = o.i2c;
    for (int i = o.program; i < argc; i++)
        h.argv.push_back(argv[i]);
    W().t0 = std::chrono::steady_clock::now();
    fputs(vtrace::header_line(h).c_str(), W().out);
    fflush(W().out);

    for (real_node *n : nodes)
        vdev_declare(n->path.c_str(), &record_ops, n);
    if ((!o.tty.empty() && !start_relay()) || !sim_program_serve(p)) {
        stop_relay();
        return give_up();
    }
    /* Devices not named pass through to the host's own, unrecorded. */
    if (!sim_program_start(p, argv + o.program, {"MELVO_SIM_PASS_OTHERS=1"})) {
        sim_program_end(p);
        stop_relay();
        return give_up();
    }
    int status = sim_exit_status(sim_program_wait(p));
    sim_program_end(p);
    stop_relay();
    write_event([&](uint64_t n, int64_t t) { return vtrace::end_line(n, t, status); });
    bool failed = W().failed;
    int write_error = W().error;
    if (fclose(W().out) != 0 && !failed) {
        failed = true;
        write_error = errno;
    }
    if (failed) {
        fprintf(stderr, "melvo-sim: record: writing %s failed: %s; the trace is incomplete\n", o.out.c_str(),
                strerror(write_error));
        return status != 0 ? status : kSimExitFailure;
    }
    return status;
}
