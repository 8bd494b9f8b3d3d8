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
#include "vremote_wire.h"

#include <algorithm>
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

using namespace vremote_wire;

namespace {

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
    req_header h{op, sh, request, value, count, static_cast<uint32_t>(strlen(path)), vdev_current_file()};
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
        count = static_cast<uint32_t>(vdev_ioctl::spi_transfers(request));
        if (arg == nullptr) {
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

/* read() and write() on a forwarded node: one round trip each, of at most
 * what one message carries (a node's driver takes less than that). */
long forward_rw(const char *path, uint32_t op, void *rx, const void *tx, size_t count)
{
    if (count > kMaxData)
        count = kMaxData;
    client &c = C();
    pthread_mutex_lock(&c.mx);
    start_request(c.req, op, path, 0, SHAPE_INT, count, 0);
    if (tx != nullptr)
        put(c.req, tx, count);
    ans_header a{};
    if (round_trip(c.req, a) != 0) {
        pthread_mutex_unlock(&c.mx);
        return -1;
    }
    if (a.result > 0 && rx != nullptr) {
        reader back{c.msg.data() + sizeof a, c.msg_len - sizeof a};
        back.take(rx, std::min<size_t>(static_cast<size_t>(a.result), back.left));
    }
    pthread_mutex_unlock(&c.mx);
    if (a.result < 0)
        errno = a.error;
    return a.result;
}

long forward_read(void *ctx, const char *, void *buf, size_t count)
{
    return forward_rw(static_cast<const char *>(ctx), OP_READ, buf, nullptr, count);
}

long forward_write(void *ctx, const char *, const void *buf, size_t count)
{
    return forward_rw(static_cast<const char *>(ctx), OP_WRITE, nullptr, buf, count);
}

const vdev_ops forward_ops = {forward_ioctl};
const vdev_io_ops forward_io = {forward_read, forward_write};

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
    if (vdev_declare_io(local_path, &forward_ops, &forward_io, ctx) != 0) {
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
    vdev_adopt_inherited();
    return 0;
}

} // extern "C"
