/*
 * The spidev nodes of the virtual board: each answers the spidev ioctls as
 * the kernel's driver does and hands every transfer to the bus behind it;
 * the faults a node can be told to show.
 */
#include "vboard.h"
#include "vboard_parts.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace vboard_parts;

namespace {

/* ---------------------------------------------------------------- spidev nodes */

void record_transfer(const spidev_node &node, const spi_ioc_transfer &t, const uint8_t *tx, const uint8_t *rx)
{
    vboard_spi_transfer rec{};
    snprintf(rec.path, sizeof rec.path, "%s", node.path.c_str());
    rec.speed_hz = t.speed_hz;
    rec.bits_per_word = t.bits_per_word;
    rec.len = t.len;
    memcpy(rec.tx, tx, std::min<size_t>(t.len, sizeof rec.tx));
    memcpy(rec.rx, rx, std::min<size_t>(t.len, sizeof rec.rx));
    rec.rx_given = t.rx_buf != 0;
    rec.delay_usecs = t.delay_usecs;
    rec.cs_change = t.cs_change;
    rec.tx_nbits = t.tx_nbits;
    rec.rx_nbits = t.rx_nbits;
    rec.word_delay_usecs = t.word_delay_usecs;
    log_entry(B().spi_log, rec);
}

/* Takes the next spidev fault, if one is armed: EIO fails the message
 * before anything reaches the bus. Called with the board's lock held. */
bool spidev_fault_skipped()
{
    const bool skipped = B().spidev_fault_times != 0 && B().spidev_fault_skip > 0;
    if (skipped)
        B().spidev_fault_skip--;
    return skipped;
}

bool spidev_fault_is(bool skipped, vboard_spidev_fault_kind kind)
{
    if (skipped || B().spidev_fault_times == 0 || B().spidev_fault != kind)
        return false;
    if (B().spidev_fault_times > 0)
        B().spidev_fault_times--;
    return true;
}

/* Clocks a message's transfers out as the chip select frames them: the
 * select stays down from the first transfer to the end of the message or
 * to a transfer with cs_change set, and the device behind the node answers
 * each such frame whole, as one transfer of all its bytes. Delays, speeds
 * and word sizes of each transfer are recorded as given. Called with the
 * board's lock held. */
void clock_frames(spidev_node &node, const spi_ioc_transfer *xfers, size_t count)
{
    /* A message holds at most the driver's buffer in all (checked before);
     * the buffers are the board's, under its lock. */
    static uint8_t tx[kSpidevBufsiz], rx[kSpidevBufsiz];
    for (size_t first = 0; first < count;) {
        size_t end = first;
        while (end + 1 < count && xfers[end].cs_change == 0)
            end++;
        size_t len = 0;
        for (size_t i = first; i <= end; i++) {
            const spi_ioc_transfer &t = xfers[i];
            if (t.tx_buf != 0)
                memcpy(tx + len, reinterpret_cast<const void *>(static_cast<uintptr_t>(t.tx_buf)), t.len);
            else
                memset(tx + len, 0, t.len);
            len += t.len;
        }
        memset(rx, 0, len);
        if (node.route.dev != nullptr && len > 0)
            node.route.dev(node.route.ctx, tx, rx, len);
        size_t off = 0;
        for (size_t i = first; i <= end; i++) {
            const spi_ioc_transfer &t = xfers[i];
            if (t.rx_buf != 0)
                memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(t.rx_buf)), rx + off, t.len);
            record_transfer(node, t, tx + off, rx + off);
            off += t.len;
        }
        first = end + 1;
    }
}

int spidev_message(spidev_node &node, unsigned long request, void *arg)
{
    size_t bytes = _IOC_SIZE(request);
    if (bytes == 0 || bytes % sizeof(spi_ioc_transfer) != 0 || arg == nullptr) {
        errno = EINVAL;
        return -1;
    }
    auto *xfers = static_cast<spi_ioc_transfer *>(arg);
    size_t count = bytes / sizeof(spi_ioc_transfer), total = 0;
    for (size_t i = 0; i < count; i++)
        total += xfers[i].len;
    if (total > kSpidevBufsiz) {
        errno = EMSGSIZE;
        return -1;
    }
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    const bool skipped = spidev_fault_skipped();
    if (spidev_fault_is(skipped, VBOARD_SPIDEV_EIO)) {
        errno = EIO;
        return -1;
    }
    clock_frames(node, xfers, count);
    if (spidev_fault_is(skipped, VBOARD_SPIDEV_SHORT))
        return static_cast<int>(total) - 1;
    return static_cast<int>(total);
}

/* read() and write() on a spidev node: one half-duplex transfer at the
 * node's settings, of at most the driver's buffer size; a read clocks out
 * zeros. */
long spidev_rw(spidev_node &node, void *rx, const void *tx, size_t count)
{
    if (count > kSpidevBufsiz) {
        errno = EMSGSIZE;
        return -1;
    }
    spi_ioc_transfer t{};
    t.tx_buf = reinterpret_cast<uintptr_t>(tx);
    t.rx_buf = reinterpret_cast<uintptr_t>(rx);
    t.len = static_cast<uint32_t>(count);
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    t.speed_hz = node.speed_hz;
    t.bits_per_word = node.bits;
    const bool skipped = spidev_fault_skipped();
    if (spidev_fault_is(skipped, VBOARD_SPIDEV_EIO)) {
        errno = EIO;
        return -1;
    }
    clock_frames(node, &t, 1);
    return static_cast<long>(count);
}

long spidev_read(void *ctx, const char *, void *buf, size_t count)
{
    return spidev_rw(*static_cast<spidev_node *>(ctx), buf, nullptr, count);
}

long spidev_write(void *ctx, const char *, const void *buf, size_t count)
{
    return spidev_rw(*static_cast<spidev_node *>(ctx), nullptr, buf, count);
}

int spidev_ioctl(void *ctx, const char *, unsigned long request, void *arg)
{
    auto &node = *static_cast<spidev_node *>(ctx);
    if (_IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 && _IOC_DIR(request) == _IOC_WRITE)
        return spidev_message(node, request, arg);
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    switch (request) {
    case SPI_IOC_WR_MODE: node.mode = *static_cast<uint8_t *>(arg); return 0;
    case SPI_IOC_RD_MODE: *static_cast<uint8_t *>(arg) = node.mode; return 0;
    case SPI_IOC_WR_MODE32: node.mode = static_cast<uint8_t>(*static_cast<uint32_t *>(arg)); return 0;
    case SPI_IOC_RD_MODE32: *static_cast<uint32_t *>(arg) = node.mode; return 0;
    case SPI_IOC_WR_LSB_FIRST: node.lsb_first = *static_cast<uint8_t *>(arg); return 0;
    case SPI_IOC_RD_LSB_FIRST: *static_cast<uint8_t *>(arg) = node.lsb_first; return 0;
    case SPI_IOC_WR_BITS_PER_WORD: node.bits = *static_cast<uint8_t *>(arg); return 0;
    case SPI_IOC_RD_BITS_PER_WORD: *static_cast<uint8_t *>(arg) = node.bits; return 0;
    case SPI_IOC_WR_MAX_SPEED_HZ: node.speed_hz = *static_cast<uint32_t *>(arg); return 0;
    case SPI_IOC_RD_MAX_SPEED_HZ: *static_cast<uint32_t *>(arg) = node.speed_hz; return 0;
    default: errno = ENOTTY; return -1;
    }
}

} // namespace

namespace vboard_parts __attribute__((visibility("hidden"))) {

const vdev_ops spidev_ops = {spidev_ioctl};
const vdev_io_ops spidev_io = {spidev_read, spidev_write};

} // namespace vboard_parts

extern "C" {

size_t vboard_spi_count(void)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    return B().spi_log.size();
}

int vboard_spi_get(size_t index, vboard_spi_transfer *out)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    if (out == nullptr || index >= B().spi_log.size())
        return -1;
    *out = B().spi_log[index];
    return 0;
}

int vboard_spi_settings(const char *path, uint8_t *mode, uint8_t *bits, uint32_t *speed_hz)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    for (spidev_node *n : B().spidevs) {
        if (path != nullptr && n->path == path) {
            if (mode)
                *mode = n->mode;
            if (bits)
                *bits = n->bits;
            if (speed_hz)
                *speed_hz = n->speed_hz;
            return 0;
        }
    }
    return -1;
}

int vboard_declare_spidev(const char *path, vboard_spi_device dev, void *ctx)
{
    if (path == nullptr || dev == nullptr)
        return -1;
    auto *node = new spidev_node;
    node->path = path;
    node->route = spi_route{dev, ctx};
    if (vdev_declare_io(path, &spidev_ops, &spidev_io, node) != 0) {
        delete node;
        return -1;
    }
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    B().spidevs.push_back(node);
    return 0;
}

void vboard_spidev_fault(vboard_spidev_fault_kind kind, int times)
{
    vboard_spidev_fault_after(kind, 0, times);
}

void vboard_spidev_fault_after(vboard_spidev_fault_kind kind, unsigned skip, int times)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    B().spidev_fault = kind;
    B().spidev_fault_times = times;
    B().spidev_fault_skip = skip;
}

} // extern "C"
