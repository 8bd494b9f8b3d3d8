/*
 * The board's nodes across processes, the serving side: runs in the process
 * that holds the board, one thread per attached process, and answers each
 * request with the node's own answer (vremote_wire.h).
 */
#include "vremote.h"
#include "vremote_wire.h"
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

using namespace vremote_wire;

namespace {

/* ================================================================ serving side */

/* Runs one ioctl for the attached process and fills the bytes that go back. */
ans_header serve_ioctl(const req_header &h, const char *path, reader in, std::vector<uint8_t> &back)
{
    // This answer, -1 with EINVAL, stands for every case left before finish runs: a message
    // shorter than its shape needs, a zero or too large count, or a shape not listed.
    ans_header a{-1, EINVAL};
    auto request = static_cast<unsigned long>(h.request);
    // Takes errno straight after the node's call, before the appends to back can allocate memory
    // and change it.
    auto finish = [&](int rc) {
        a.result = rc;
        a.error = rc < 0 ? errno : 0;
    };
    switch (h.shape) {
    case SHAPE_INT:
        // The integer itself is the ioctl argument, so it is passed in the pointer's place and not
        // by address.
        finish(vdev_ioctl_path(path, request, reinterpret_cast<void *>(static_cast<uintptr_t>(h.value))));
        break;
    case SHAPE_BUF: {
        // The size comes from the request number, not from the message. The buffer starts as
        // zeros, which is what the node gets for a request that only reads.
        std::vector<uint8_t> arg(_IOC_SIZE(request), 0);
        if ((_IOC_DIR(request) & _IOC_WRITE) != 0 && !in.take(arg.data(), arg.size()))
            break;
        finish(vdev_ioctl_path(path, request, arg.data()));
        if (a.result >= 0 && (_IOC_DIR(request) & _IOC_READ) != 0)
            put(back, arg.data(), arg.size());
        break;
    }
    case SHAPE_ULONG_OUT: {
        // Carried as 64 bits, so the answer has the same length whatever the width of unsigned
        // long.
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
        // All transfers share one tx and one rx block, so the limit applies to the sum of their
        // lengths.
        size_t total = 0;
        for (const spi_ioc_transfer &t : x)
            total += t.len;
        if (total > kMaxData)
            break;
        std::vector<uint8_t> tx(total), rx(total);
        size_t off = 0;
        // The pointers received belong to the attached process: only null or not null counts, and
        // the others are replaced by addresses here. The offset grows with every transfer, the
        // message only with those that send. With a receive-only transfer of 3 bytes and then a
        // sending one of 5, the message holds 5 tx bytes and they land at offset 3.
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
        // Received bytes go back packed in transfer order, with no gap for a transfer that has no
        // rx buffer.
        off = 0;
        for (const spi_ioc_transfer &t : x) {
            if (a.result >= 0 && t.rx_buf != 0)
                put(back, rx.data() + off, t.len);
            off += t.len;
        }
        break;
    }
    case SHAPE_I2C_RDWR: {
        // Checked before the count sizes any array.
        if (h.count == 0 || h.count > kI2cRdwrMaxMsgs)
            break;
        std::vector<wire_i2c_msg> w(h.count);
        if (!in.take(w.data(), h.count * sizeof(wire_i2c_msg)))
            break;
        std::vector<std::vector<uint8_t>> data(h.count);
        std::vector<i2c_msg> msgs(h.count);
        for (uint32_t i = 0; i < h.count; i++) {
            // Only written messages have bytes in the request; a read message gets a zeroed buffer
            // of its length for the node to fill.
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
        // has_data keeps a null data pointer null on this side. When it is set, the whole block
        // goes back on success, for writes too, so the answer's length does not depend on the
        // direction.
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

/* A read() or write() for the attached process. */
ans_header serve_rw(const req_header &h, const char *path, reader in, std::vector<uint8_t> &back)
{
    ans_header a{-1, EINVAL};
    // Compared at its full 64 bits, before the narrowing to size_t below.
    if (h.value > kMaxData)
        return a;
    const size_t count = static_cast<size_t>(h.value);
    long rc;
    if (h.op == OP_WRITE) {
        const uint8_t *data = in.skip(count);
        if (data == nullptr)
            return a;
        rc = vdev_write_path(path, data, count);
    } else {
        // The node reads directly into the answer, behind the header, and the unused tail is cut
        // off. For a count of 100 and 20 bytes read, back grows from 8 to 108 bytes and ends at
        // 28.
        const size_t at = back.size();
        back.resize(at + count);
        rc = vdev_read_path(path, back.data() + at, count);
        back.resize(at + (rc > 0 ? static_cast<size_t>(rc) : 0));
    }
    a.result = static_cast<int32_t>(rc);
    a.error = rc < 0 ? errno : 0;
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
        // A node that is no redirect still gets an empty target, so each entry is a kind byte and
        // two terminated strings.
        put(back, kind == VDEV_REDIRECT ? target : "", kind == VDEV_REDIRECT ? strlen(target) + 1 : 1);
    }
}

// Answers one attached process, one request at a time, until its connection ends or an answer
// cannot be sent. The thread owns fd and closes it.
void serve_connection(int fd)
{
    std::vector<uint8_t> msg(kMessageMax), back;
    for (;;) {
        ssize_t n = recv_message(fd, msg.data());
        if (n <= 0)
            break;
        reader in{msg.data(), static_cast<size_t>(n)};
        req_header h{};
        // EPROTO goes back for a short header, a path that does not fit or an unknown op, and the
        // connection stays open.
        ans_header a{-1, EPROTO};
        // Reserves the header's place first, so the handlers can append their bytes; the result is
        // copied in once they are done.
        back.assign(sizeof(ans_header), 0);
        char path[kPathMax] = {0};
        if (in.take(&h, sizeof h) && h.path_len < kPathMax && in.take(path, h.path_len)) {
            vdev_set_current_file(h.file);
            if (h.op == OP_LIST) {
                a = ans_header{0, 0};
                serve_list(back);
            } else if (h.op == OP_IOCTL) {
                a = serve_ioctl(h, path, in, back);
            } else if (h.op == OP_READ || h.op == OP_WRITE) {
                a = serve_rw(h, path, in, back);
            }
        }
        memcpy(back.data(), &a, sizeof a);
        if (!send_message(fd, back))
            break;
    }
    close(fd);
}

// A listen_fd of 0 or more means the server runs. mx guards the fields, and is released while
// threads are joined.
struct server {
    std::mutex mx;
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    std::string path;
    std::thread acceptor;
    std::vector<int> conns;
    std::vector<std::thread> workers;
};

// Never destroyed, so a process that exits while serving does not run the destructor of a running
// std::thread, which would terminate it.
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
        // Looked at before accepting, so a stop wins over a connection that arrives at the same
        // moment.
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

} // namespace

extern "C" {

// Replaces a server that is already running in this process.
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
        // bind has already created the socket's file, so this failure must remove it.
        unlink(socket_path);
        errno = e;
        return -1;
    }
    S().listen_fd = fd;
    S().path = socket_path;
    S().acceptor = std::thread(accept_loop, fd, S().wake[0]);
    return 0;
}

// Ends the acceptor first, so that no connection can be added while the workers are being stopped.
// Does nothing when no server runs.
void vremote_serve_stop(void)
{
    std::unique_lock<std::mutex> lock(S().mx);
    if (S().listen_fd < 0)
        return;
    char c = 1;
    (void)!write(S().wake[1], &c, 1);
    std::thread acceptor = std::move(S().acceptor);
    // The acceptor may be waiting for mx to record a connection; joining it with the lock held
    // would deadlock.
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
    // Closed only after the join, since the acceptor polls these descriptors.
    close(S().listen_fd);
    close(S().wake[0]);
    close(S().wake[1]);
    S().listen_fd = S().wake[0] = S().wake[1] = -1;
    unlink(S().path.c_str());
    S().path.clear();
}

} // extern "C"
