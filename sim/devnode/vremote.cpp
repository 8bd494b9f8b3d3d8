/*
 * The board's nodes across processes: the serving side runs in the process
 * that holds the board, one thread per attached process; the attached side
 * turns each ioctl into one request message and one answer on a
 * SOCK_SEQPACKET socket, so a message is always whole.
 *
 * Request: header, node path, then the argument as its shape asks. Answer:
 * result and errno, then the bytes that go back into the caller's memory.
 */
#include "vremote.h"
#include "vdev.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

/* The kernel's i2c-dev refuses more messages than this in one I2C_RDWR. */
constexpr uint32_t kI2cRdwrMaxMsgs = 42;
/* Largest argument carried, well above a spidev message (4096 bytes by
 * default) and an i2c-dev message (8192 bytes). */
constexpr size_t kMaxData = 65536;
constexpr size_t kPathMax = 96;
constexpr int kHighFd = 900;

enum op : uint32_t { OP_LIST = 1, OP_IOCTL = 2 };

/* The shapes of an ioctl argument. */
enum shape : uint32_t {
    SHAPE_INT = 0,   /* the argument is a number, not a pointer */
    SHAPE_BUF,       /* _IOC-encoded: size bytes in, out or both */
    SHAPE_SPI,       /* SPI_IOC_MESSAGE(n): n transfers and their buffers */
    SHAPE_I2C_RDWR,  /* I2C_RDWR: the messages and their buffers */
    SHAPE_I2C_SMBUS, /* I2C_SMBUS: the command and its data block */
    SHAPE_ULONG_OUT  /* I2C_FUNCS: an unsigned long comes back */
};

struct req_header {
    uint32_t op;
    uint32_t shape;
    uint64_t request;
    uint64_t value;
    uint32_t count;
    uint32_t path_len;
};

struct ans_header {
    int32_t result;
    int32_t error;
};

struct wire_i2c_msg {
    uint16_t addr, flags, len;
};

struct wire_smbus {
    uint8_t read_write, command, has_data, pad;
    uint32_t size;
};

shape shape_of(unsigned long request)
{
    if (_IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 && _IOC_DIR(request) == _IOC_WRITE)
        return SHAPE_SPI;
    if (request == I2C_RDWR)
        return SHAPE_I2C_RDWR;
    if (request == I2C_SMBUS)
        return SHAPE_I2C_SMBUS;
    if (request == I2C_FUNCS)
        return SHAPE_ULONG_OUT;
    if (_IOC_DIR(request) != _IOC_NONE && _IOC_SIZE(request) > 0)
        return SHAPE_BUF;
    return SHAPE_INT;
}

void put(std::vector<uint8_t> &out, const void *p, size_t n)
{
    if (n > 0)
        out.insert(out.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
}

/* Reads from a received message; false when it is shorter than it says. */
struct reader {
    const uint8_t *p;
    size_t left;
    bool take(void *dst, size_t n)
    {
        if (n > left)
            return false;
        if (n > 0 && dst != nullptr)
            memcpy(dst, p, n);
        p += n;
        left -= n;
        return true;
    }
    const uint8_t *skip(size_t n)
    {
        const uint8_t *at = p;
        return take(nullptr, n) ? at : nullptr;
    }
};

/* Room for the largest message either way. */
constexpr size_t kMessageMax = sizeof(req_header) + kPathMax + kMaxData + 4096;

/* How long a side looks for the other's message before it sleeps: an
 * answer (or the next transfer of a burst) usually comes within a few
 * microseconds, and a sleeping thread takes longer than that to wake. */
constexpr auto kSpin = std::chrono::microseconds(50);
/* How many messages a thread receives before it asks again which CPUs it
 * may use: taskset -p can change that while the program runs. */
constexpr unsigned kAffinityRecheck = 256;

/* Whether looking for the message without sleeping can pay: only while this
 * thread may run on more than one CPU. On one CPU the other side cannot
 * answer while this one holds the CPU, so a spin only delays the answer by
 * its whole length (both sides spinning in turn made a transfer cost about
 * a hundred microseconds); sleeping at once hands the CPU straight over. */
bool spinning_pays()
{
    thread_local unsigned until_recheck = 0;
    thread_local bool several = true;
    if (until_recheck-- == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        several = sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) > 1;
        until_recheck = kAffinityRecheck - 1;
    }
    return several;
}

/* Receives one whole message into buf (kMessageMax bytes). While it spins
 * it yields every few looks, so that another thread that shares this CPU
 * can run and answer: a Unix socket's sender wakes the receiver on its own
 * CPU when it can, so the two sides often meet on one CPU even with several
 * free, and without the yield a transfer 1 ms after the last one cost as
 * much as on one CPU. */
ssize_t recv_message(int fd, uint8_t *buf)
{
    if (spinning_pays()) {
        auto until = std::chrono::steady_clock::now() + kSpin;
        for (unsigned tries = 0;; tries++) {
            ssize_t n = recv(fd, buf, kMessageMax, MSG_DONTWAIT);
            if (n >= 0 || (errno != EAGAIN && errno != EINTR))
                return n;
            if ((tries & 3) == 3) {
                if (std::chrono::steady_clock::now() > until)
                    break;
                sched_yield();
            }
        }
    }
    for (;;) {
        ssize_t n = recv(fd, buf, kMessageMax, 0);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

bool send_message(int fd, const std::vector<uint8_t> &buf)
{
    for (;;) {
        ssize_t n = send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        return n == static_cast<ssize_t>(buf.size());
    }
}

/* ================================================================ serving side */

/* Runs one ioctl for the attached process and fills the bytes that go back. */
ans_header serve_ioctl(const req_header &h, const char *path, reader in, std::vector<uint8_t> &back)
{
    ans_header a{-1, EINVAL};
    auto request = static_cast<unsigned long>(h.request);
    auto finish = [&](int rc) {
        a.result = rc;
        a.error = rc < 0 ? errno : 0;
    };
    switch (h.shape) {
    case SHAPE_INT:
        finish(vdev_ioctl_path(path, request, reinterpret_cast<void *>(static_cast<uintptr_t>(h.value))));
        break;
    case SHAPE_BUF: {
        std::vector<uint8_t> arg(_IOC_SIZE(request), 0);
        if ((_IOC_DIR(request) & _IOC_WRITE) != 0 && !in.take(arg.data(), arg.size()))
            break;
        finish(vdev_ioctl_path(path, request, arg.data()));
        if (a.result >= 0 && (_IOC_DIR(request) & _IOC_READ) != 0)
            put(back, arg.data(), arg.size());
        break;
    }
    case SHAPE_ULONG_OUT: {
        unsigned long v = 0;
        finish(vdev_ioctl_path(path, request, &v));
        uint64_t w = v;
        if (a.result >= 0)
            put(back, &w, sizeof w);
        break;
    }
    case SHAPE_SPI: {
        std::vector<spi_ioc_transfer> x(h.count);
        if (h.count == 0 || !in.take(x.data(), h.count * sizeof(spi_ioc_transfer)))
            break;
        size_t total = 0;
        for (const spi_ioc_transfer &t : x)
            total += t.len;
        if (total > kMaxData)
            break;
        std::vector<uint8_t> tx(total), rx(total);
        size_t off = 0;
        for (spi_ioc_transfer &t : x) {
            if (t.tx_buf != 0) {
                if (!in.take(tx.data() + off, t.len))
                    return a;
                t.tx_buf = reinterpret_cast<uintptr_t>(tx.data() + off);
            }
            if (t.rx_buf != 0)
                t.rx_buf = reinterpret_cast<uintptr_t>(rx.data() + off);
            off += t.len;
        }
        finish(vdev_ioctl_path(path, request, x.data()));
        off = 0;
        for (const spi_ioc_transfer &t : x) {
            if (a.result >= 0 && t.rx_buf != 0)
                put(back, rx.data() + off, t.len);
            off += t.len;
        }
        break;
    }
    case SHAPE_I2C_RDWR: {
        if (h.count == 0 || h.count > kI2cRdwrMaxMsgs)
            break;
        std::vector<wire_i2c_msg> w(h.count);
        if (!in.take(w.data(), h.count * sizeof(wire_i2c_msg)))
            break;
        std::vector<std::vector<uint8_t>> data(h.count);
        std::vector<i2c_msg> msgs(h.count);
        for (uint32_t i = 0; i < h.count; i++) {
            data[i].assign(w[i].len, 0);
            if ((w[i].flags & I2C_M_RD) == 0 && !in.take(data[i].data(), w[i].len))
                return a;
            msgs[i] = i2c_msg{w[i].addr, w[i].flags, w[i].len, data[i].data()};
        }
        i2c_rdwr_ioctl_data rdwr{msgs.data(), h.count};
        finish(vdev_ioctl_path(path, request, &rdwr));
        for (uint32_t i = 0; a.result >= 0 && i < h.count; i++)
            if ((w[i].flags & I2C_M_RD) != 0)
                put(back, data[i].data(), data[i].size());
        break;
    }
    case SHAPE_I2C_SMBUS: {
        wire_smbus w{};
        i2c_smbus_data block{};
        if (!in.take(&w, sizeof w) || (w.has_data && !in.take(&block, sizeof block)))
            break;
        i2c_smbus_ioctl_data s{w.read_write, w.command, w.size, w.has_data ? &block : nullptr};
        finish(vdev_ioctl_path(path, request, &s));
        if (a.result >= 0 && w.has_data)
            put(back, &block, sizeof block);
        break;
    }
    default:
        break;
    }
    return a;
}

/* The declared paths: kind byte, path, NUL, target, NUL, for each. */
void serve_list(std::vector<uint8_t> &back)
{
    char path[kPathMax], target[kPathMax];
    for (int i = 0;; i++) {
        int kind = vdev_entry(i, path, sizeof path, target, sizeof target);
        if (kind == 0)
            break;
        back.push_back(static_cast<uint8_t>(kind));
        put(back, path, strlen(path) + 1);
        put(back, kind == VDEV_REDIRECT ? target : "", kind == VDEV_REDIRECT ? strlen(target) + 1 : 1);
    }
}

void serve_connection(int fd)
{
    std::vector<uint8_t> msg(kMessageMax), back;
    for (;;) {
        ssize_t n = recv_message(fd, msg.data());
        if (n <= 0)
            break;
        reader in{msg.data(), static_cast<size_t>(n)};
        req_header h{};
        ans_header a{-1, EPROTO};
        back.assign(sizeof(ans_header), 0);
        char path[kPathMax] = {0};
        if (in.take(&h, sizeof h) && h.path_len < kPathMax && in.take(path, h.path_len)) {
            if (h.op == OP_LIST) {
                a = ans_header{0, 0};
                serve_list(back);
            } else if (h.op == OP_IOCTL) {
                a = serve_ioctl(h, path, in, back);
            }
        }
        memcpy(back.data(), &a, sizeof a);
        if (!send_message(fd, back))
            break;
    }
    close(fd);
}

struct server {
    std::mutex mx;
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    std::string path;
    std::thread acceptor;
    std::vector<int> conns;
    std::vector<std::thread> workers;
};

server &S()
{
    static server *s = new server;
    return *s;
}

void accept_loop(int lfd, int wake)
{
    for (;;) {
        pollfd fds[2] = {{lfd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(S().mx);
        S().conns.push_back(fd);
        S().workers.emplace_back(serve_connection, fd);
    }
}

bool fill_address(sockaddr_un &addr, const char *path)
{
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    if (path == nullptr || strlen(path) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    strcpy(addr.sun_path, path);
    return true;
}

/* ================================================================ attached side */

struct client {
    pthread_mutex_t mx = PTHREAD_MUTEX_INITIALIZER;
    int fd = -1;
    pid_t pid = 0;
    char socket_path[sizeof(sockaddr_un::sun_path)] = {0};
    std::vector<uint8_t> req;                   /* the request being built */
    std::vector<uint8_t> msg{std::vector<uint8_t>(kMessageMax)}; /* the answer */
    size_t msg_len = 0;
};

client &C()
{
    static client *c = new client;
    return *c;
}

/* A forked child has its own connection: a shared one would mix the two
 * processes' answers. */
void child_after_fork()
{
    client &c = C();
    pthread_mutex_init(&c.mx, nullptr);
    if (c.fd >= 0)
        close(c.fd);
    c.fd = -1;
}

/* Called with C().mx held. */
bool connected()
{
    client &c = C();
    if (c.fd >= 0 && c.pid == getpid())
        return true;
    if (c.fd >= 0)
        close(c.fd);
    c.fd = -1;
    sockaddr_un addr;
    if (!fill_address(addr, c.socket_path))
        return false;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    /* Kept high, out of the way of the numbers the program's own opens get:
     * a program that closes every descriptor and opens others must not
     * find its files taken for the board's socket. */
    int high = fcntl(fd, F_DUPFD_CLOEXEC, kHighFd);
    if (high >= 0) {
        close(fd);
        fd = high;
    }
    c.fd = fd;
    c.pid = getpid();
    return true;
}

/* One round trip; the answer's payload is left in C().msg after its header.
 * Called with C().mx held. -1 with errno when the board cannot be reached. */
int round_trip(const std::vector<uint8_t> &req, ans_header &a)
{
    client &c = C();
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!connected())
            break;
        ssize_t n = send_message(c.fd, req) ? recv_message(c.fd, c.msg.data()) : -1;
        if (n >= static_cast<ssize_t>(sizeof a)) {
            memcpy(&a, c.msg.data(), sizeof a);
            c.msg_len = static_cast<size_t>(n);
            return 0;
        }
        /* The board's end went away (try a fresh connection once), or the
         * program closed the socket: the number is no longer ours. */
        if (errno != EBADF && errno != ENOTSOCK)
            close(c.fd);
        c.fd = -1;
    }
    errno = ENODEV;
    return -1;
}

void start_request(std::vector<uint8_t> &req, uint32_t op, const char *path, unsigned long request, shape sh,
                   uint64_t value, uint32_t count)
{
    req.clear();
    req_header h{op, sh, request, value, count, static_cast<uint32_t>(strlen(path))};
    put(req, &h, sizeof h);
    put(req, path, h.path_len);
}

int forward_ioctl(void *ctx, const char *, unsigned long request, void *arg)
{
    const char *path = static_cast<const char *>(ctx);
    shape sh = shape_of(request);
    uint32_t count = 0;
    /* Checked before the lock is taken. */
    switch (sh) {
    case SHAPE_BUF:
    case SHAPE_ULONG_OUT:
    case SHAPE_I2C_SMBUS:
        if (arg == nullptr) {
            errno = EFAULT;
            return -1;
        }
        break;
    case SHAPE_SPI: {
        auto *x = static_cast<const spi_ioc_transfer *>(arg);
        count = static_cast<uint32_t>(_IOC_SIZE(request) / sizeof(spi_ioc_transfer));
        if (arg == nullptr || count == 0 || _IOC_SIZE(request) % sizeof(spi_ioc_transfer) != 0) {
            errno = EINVAL;
            return -1;
        }
        size_t total = 0;
        for (uint32_t i = 0; i < count; i++)
            total += x[i].len;
        if (total > kMaxData) {
            errno = EMSGSIZE;
            return -1;
        }
        break;
    }
    case SHAPE_I2C_RDWR: {
        auto *rdwr = static_cast<const i2c_rdwr_ioctl_data *>(arg);
        if (rdwr == nullptr || rdwr->msgs == nullptr) {
            errno = EFAULT;
            return -1;
        }
        count = rdwr->nmsgs;
        size_t total = 0;
        for (uint32_t i = 0; i < count && i <= kI2cRdwrMaxMsgs; i++)
            total += rdwr->msgs[i].len;
        if (count == 0 || count > kI2cRdwrMaxMsgs || total > kMaxData) {
            errno = EINVAL;
            return -1;
        }
        break;
    }
    case SHAPE_INT:
        break;
    }

    client &c = C();
    pthread_mutex_lock(&c.mx);
    std::vector<uint8_t> &req = c.req;
    switch (sh) {
    case SHAPE_INT:
        start_request(req, OP_IOCTL, path, request, sh, reinterpret_cast<uintptr_t>(arg), 0);
        break;
    case SHAPE_BUF:
    case SHAPE_ULONG_OUT:
        start_request(req, OP_IOCTL, path, request, sh, 0, 0);
        if (sh == SHAPE_BUF && (_IOC_DIR(request) & _IOC_WRITE) != 0)
            put(req, arg, _IOC_SIZE(request));
        break;
    case SHAPE_SPI: {
        auto *x = static_cast<const spi_ioc_transfer *>(arg);
        start_request(req, OP_IOCTL, path, request, sh, 0, count);
        put(req, x, count * sizeof(spi_ioc_transfer));
        for (uint32_t i = 0; i < count; i++)
            if (x[i].tx_buf != 0)
                put(req, reinterpret_cast<const void *>(static_cast<uintptr_t>(x[i].tx_buf)), x[i].len);
        break;
    }
    case SHAPE_I2C_RDWR: {
        auto *rdwr = static_cast<const i2c_rdwr_ioctl_data *>(arg);
        start_request(req, OP_IOCTL, path, request, sh, 0, count);
        for (uint32_t i = 0; i < count; i++) {
            wire_i2c_msg w{rdwr->msgs[i].addr, rdwr->msgs[i].flags, rdwr->msgs[i].len};
            put(req, &w, sizeof w);
        }
        for (uint32_t i = 0; i < count; i++)
            if ((rdwr->msgs[i].flags & I2C_M_RD) == 0)
                put(req, rdwr->msgs[i].buf, rdwr->msgs[i].len);
        break;
    }
    case SHAPE_I2C_SMBUS: {
        auto *s = static_cast<const i2c_smbus_ioctl_data *>(arg);
        start_request(req, OP_IOCTL, path, request, sh, 0, 0);
        wire_smbus w{s->read_write, s->command, static_cast<uint8_t>(s->data != nullptr), 0, s->size};
        put(req, &w, sizeof w);
        if (s->data != nullptr)
            put(req, s->data, sizeof *s->data);
        break;
    }
    }

    ans_header a{};
    if (round_trip(req, a) != 0) {
        pthread_mutex_unlock(&c.mx);
        return -1;
    }
    reader back{c.msg.data() + sizeof a, c.msg_len - sizeof a};
    if (a.result >= 0) {
        switch (sh) {
        case SHAPE_BUF:
            if ((_IOC_DIR(request) & _IOC_READ) != 0)
                back.take(arg, _IOC_SIZE(request));
            break;
        case SHAPE_ULONG_OUT: {
            uint64_t v = 0;
            back.take(&v, sizeof v);
            *static_cast<unsigned long *>(arg) = static_cast<unsigned long>(v);
            break;
        }
        case SHAPE_SPI: {
            auto *x = static_cast<const spi_ioc_transfer *>(arg);
            for (uint32_t i = 0; i < count; i++)
                if (x[i].rx_buf != 0)
                    back.take(reinterpret_cast<void *>(static_cast<uintptr_t>(x[i].rx_buf)), x[i].len);
            break;
        }
        case SHAPE_I2C_RDWR: {
            auto *rdwr = static_cast<const i2c_rdwr_ioctl_data *>(arg);
            for (uint32_t i = 0; i < count; i++)
                if ((rdwr->msgs[i].flags & I2C_M_RD) != 0)
                    back.take(rdwr->msgs[i].buf, rdwr->msgs[i].len);
            break;
        }
        case SHAPE_I2C_SMBUS: {
            auto *s = static_cast<const i2c_smbus_ioctl_data *>(arg);
            if (s->data != nullptr)
                back.take(s->data, sizeof *s->data);
            break;
        }
        default:
            break;
        }
    }
    pthread_mutex_unlock(&c.mx);
    if (a.result < 0)
        errno = a.error;
    return a.result;
}

const vdev_ops forward_ops = {forward_ioctl};

bool set_socket(const char *socket_path)
{
    client &c = C();
    if (socket_path == nullptr || strlen(socket_path) >= sizeof c.socket_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    static bool hooked = false;
    if (!hooked) {
        pthread_atfork(nullptr, nullptr, child_after_fork);
        hooked = true;
    }
    pthread_mutex_lock(&c.mx);
    if (strcmp(c.socket_path, socket_path) != 0) {
        snprintf(c.socket_path, sizeof c.socket_path, "%s", socket_path);
        if (c.fd >= 0)
            close(c.fd);
        c.fd = -1;
    }
    pthread_mutex_unlock(&c.mx);
    return true;
}

} // namespace

extern "C" {

int vremote_serve(const char *socket_path)
{
    vremote_serve_stop();
    sockaddr_un addr;
    if (!fill_address(addr, socket_path))
        return -1;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    std::lock_guard<std::mutex> lock(S().mx);
    if (pipe2(S().wake, O_CLOEXEC) != 0) {
        int e = errno;
        close(fd);
        unlink(socket_path);
        errno = e;
        return -1;
    }
    S().listen_fd = fd;
    S().path = socket_path;
    S().acceptor = std::thread(accept_loop, fd, S().wake[0]);
    return 0;
}

void vremote_serve_stop(void)
{
    std::unique_lock<std::mutex> lock(S().mx);
    if (S().listen_fd < 0)
        return;
    char c = 1;
    (void)!write(S().wake[1], &c, 1);
    std::thread acceptor = std::move(S().acceptor);
    lock.unlock();
    acceptor.join();
    lock.lock();
    /* Each worker sees its connection end and closes it. */
    for (int fd : S().conns)
        shutdown(fd, SHUT_RDWR);
    std::vector<std::thread> workers = std::move(S().workers);
    S().conns.clear();
    lock.unlock();
    for (std::thread &t : workers)
        t.join();
    lock.lock();
    close(S().listen_fd);
    close(S().wake[0]);
    close(S().wake[1]);
    S().listen_fd = S().wake[0] = S().wake[1] = -1;
    unlink(S().path.c_str());
    S().path.clear();
}

int vremote_forward(const char *socket_path, const char *local_path, const char *remote_path)
{
    if (local_path == nullptr || remote_path == nullptr || strlen(remote_path) >= kPathMax) {
        errno = EINVAL;
        return -1;
    }
    if (!set_socket(socket_path))
        return -1;
    /* Lives as long as the declaration may: the process. */
    char *ctx = strdup(remote_path);
    if (ctx == nullptr)
        return -1;
    if (vdev_declare(local_path, &forward_ops, ctx) != 0) {
        free(ctx);
        return -1;
    }
    return 0;
}

int vremote_attach(const char *socket_path)
{
    if (!set_socket(socket_path))
        return -1;
    client &c = C();
    pthread_mutex_lock(&c.mx);
    ans_header a{};
    std::vector<uint8_t> list;
    start_request(c.req, OP_LIST, "", 0, SHAPE_INT, 0, 0);
    int rc = round_trip(c.req, a);
    if (rc == 0)
        list.assign(c.msg.begin() + sizeof a, c.msg.begin() + static_cast<long>(c.msg_len));
    int e = errno;
    pthread_mutex_unlock(&c.mx);
    if (rc != 0) {
        errno = e == ENODEV ? ECONNREFUSED : e;
        return -1;
    }
    size_t pos = 0;
    while (pos < list.size()) {
        uint8_t kind = list[pos++];
        const char *path = reinterpret_cast<const char *>(&list[pos]);
        size_t plen = strnlen(path, list.size() - pos);
        if (pos + plen >= list.size())
            break;
        const char *target = path + plen + 1;
        size_t tlen = strnlen(target, list.size() - pos - plen - 1);
        if (pos + plen + 1 + tlen >= list.size())
            break;
        pos += plen + 1 + tlen + 1;
        if (kind == VDEV_REDIRECT)
            vdev_redirect(path, target);
        else
            vremote_forward(socket_path, path, path);
    }
    vdev_set_active(1);
    return 0;
}

} // extern "C"
