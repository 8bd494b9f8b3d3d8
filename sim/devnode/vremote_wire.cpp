/*
 * The messages between the board's two sides (vremote_wire.h).
 */
#include "vremote_wire.h"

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

namespace vremote_wire __attribute__((visibility("hidden"))) {

void put(std::vector<uint8_t> &out, const void *p, size_t n)
{
    if (n > 0)
        out.insert(out.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
}

namespace {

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

} // namespace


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

} // namespace vremote_wire
