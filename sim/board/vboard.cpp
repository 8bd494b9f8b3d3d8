/*
 * The virtual board: the MCU on a pseudo-terminal, the concentrator's
 * register file, the spidev nodes, and the plug-in points for the radios.
 */
#include "vboard.h"
#include "vpty.h"
#include "vdev.h"
#include "vi2c.h"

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

namespace {

/* Protocol constants of the MCU, as the board firmware knows them. */
constexpr size_t kHeaderSize = 4;
constexpr size_t kMaxPayload = 4200;
constexpr uint8_t kAckOffset = 0x40;
constexpr uint8_t kReqPing = 0x00, kReqGetStatus = 0x01, kReqWriteGpio = 0x04, kReqMultipleSpi = 0x06;
constexpr uint8_t kRecordTransfer = 1, kRecordRmw = 2;
constexpr uint8_t kSpiOk = 0, kSpiWrongParam = 2;
/* The kernel's default spidev buffer: a larger message is refused. */
constexpr size_t kSpidevBufsiz = 4096;

struct spi_route {
    vboard_spi_device dev = nullptr;
    void *ctx = nullptr;
};

struct spidev_node {
    std::string path;
    spi_route route;
    uint8_t mode = 0;
    uint8_t bits = 8;
    uint32_t speed_hz = 500000;
    uint8_t lsb_first = 0;
};

struct fault {
    vboard_fault_kind kind = VBOARD_FAULT_NONE;
    int req_type = -1;
    unsigned after = 0;
    int times = 0;
    uint32_t param = 0;
};

struct board {
    /* Guards everything below. Recursive, because the radio models plugged
     * into the buses are called with it held and may look at the board. */
    std::recursive_mutex mx;
    std::condition_variable_any cv;

    bool running = false;
    vboard_config cfg{};
    std::string tty_path;
    std::string tty_link, spi_path;
    std::string i2c_path;
    int master = -1;
    int slave_keep = -1;
    int wake[2] = {-1, -1};
    std::thread mcu;
    std::chrono::steady_clock::time_point boot;

    std::vector<std::vector<uint8_t>> requests;
    size_t handled = 0;
    std::vector<vboard_gpio_write> gpio;
    std::vector<vboard_spi_transfer> spi_log;

    uint8_t regs[VBOARD_REG_FILE_SIZE] = {};
    spi_route mux[256];
    spi_route aux;
    std::vector<spidev_node *> spidevs;

    fault faults[4];
    unsigned deaf_ms = 0; /* set by a DEAF fault for the MCU loop */
    bool deaf_spell = false; /* the MCU loop is deaf right now */
    bool deaf_keep = false; /* DEAF_KEEP: what came meanwhile stays */
    std::vector<uint8_t> last_answer; /* for STALE */
    unsigned request_number = 0;
    unsigned clears = 0; /* vboard_fault_clear calls, for a fault's nap to see */
    vboard_spidev_fault_kind spidev_fault = VBOARD_SPIDEV_OK;
    int spidev_fault_times = 0;
    unsigned spidev_fault_skip = 0;
};

/* Made on first use and never destroyed: a preloaded board starts from a
 * constructor, before or after this file's static objects would be built,
 * and must outlive the program's own destructors. */
board &B()
{
    static board *b = new board;
    return *b;
}

/* The logs keep everything unless the board runs for long. Called with B().mx held. */
template <typename T, typename V>
void log_entry(std::vector<T> &log, V &&entry)
{
    if (B().cfg.log_limit == 0 || log.size() < B().cfg.log_limit)
        log.emplace_back(std::forward<V>(entry));
}

uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void put_be16(uint8_t *p, size_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void log_bytes(const char *what, const uint8_t *bytes, size_t len)
{
    std::string line = std::string("melvo-sim: ") + what;
    char hex[4];
    for (size_t i = 0; i < len && i < 48; i++) {
        snprintf(hex, sizeof hex, " %02X", bytes[i]);
        line += hex;
    }
    if (len > 48)
        line += " ...";
    fprintf(stderr, "%s (%zu bytes)\n", line.c_str(), len);
}

/* ---------------------------------------------------------------- the concentrator */

/* A register frame: mux target, address high byte (bit 7 = write), low byte,
 * then data for a write, or a dummy byte and the bytes to clock for a read.
 * Bursts run over consecutive addresses. Called with B().mx held. */
int concentrator_frame(const uint8_t *tx, uint8_t *rx, size_t len)
{
    memset(rx, 0, len);
    if (len < 3)
        return kSpiWrongParam;
    unsigned address = static_cast<unsigned>(((tx[1] & 0x7F) << 8) | tx[2]);
    if ((tx[1] & 0x80) != 0) {
        for (size_t i = 3; i < len; i++)
            B().regs[(address + i - 3) & 0xFFFF] = tx[i];
        return kSpiOk;
    }
    for (size_t i = 4; i < len; i++)
        rx[i] = B().regs[(address + i - 4) & 0xFFFF];
    return kSpiOk;
}

/* Frames on the concentrator's bus begin with the mux target: 0 is the
 * concentrator itself, the others are the devices behind its multiplexer.
 * A device that nobody plugged in leaves MISO low. Called with B().mx held. */
int concentrator_bus(const uint8_t *tx, uint8_t *rx, size_t len)
{
    if (len == 0)
        return kSpiWrongParam;
    const spi_route &r = B().mux[tx[0]];
    if (r.dev != nullptr)
        return r.dev(r.ctx, tx, rx, len);
    if (tx[0] == 0)
        return concentrator_frame(tx, rx, len);
    memset(rx, 0, len);
    return kSpiOk;
}

int aux_bus(const uint8_t *tx, uint8_t *rx, size_t len)
{
    if (B().aux.dev != nullptr)
        return B().aux.dev(B().aux.ctx, tx, rx, len);
    memset(rx, 0, len);
    return kSpiOk;
}

/* ---------------------------------------------------------------- the MCU */

struct answer {
    uint8_t type;
    std::vector<uint8_t> payload;
};

/* Picks the fault that applies to this request, if any. Called with B().mx held. */
fault take_fault(uint8_t type)
{
    unsigned number = B().request_number++;
    for (fault &f : B().faults) {
        if (f.kind == VBOARD_FAULT_NONE || f.times == 0 || number < f.after)
            continue;
        if (f.req_type >= 0 && f.req_type != type)
            continue;
        fault applied = f;
        if (f.times > 0 && --f.times == 0)
            f.kind = VBOARD_FAULT_NONE;
        return applied;
    }
    return fault{};
}

void answer_multiple_spi(const uint8_t *p, size_t size, const fault &f, answer &a)
{
    size_t pos = 0;
    unsigned record = 0;
    while (pos < size) {
        uint8_t ack[5] = {p[pos], pos + 1 < size ? p[pos + 1] : uint8_t{0}, kSpiOk, 0, 0};
        uint8_t type = ack[1];
        uint8_t forced = (f.kind == VBOARD_FAULT_SPI_STATUS && (f.param >> 8) == record)
                             ? static_cast<uint8_t>(f.param & 0xFF)
                             : kSpiOk;
        if (type == kRecordTransfer && pos + 5 <= size && pos + 5 + be16(p + pos + 3) <= size) {
            const size_t asked = be16(p + pos + 3);
            size_t n = asked;
            /* SPI_SHORT_RECORD: the last transfer stops early, and says so in its length. */
            if (f.kind == VBOARD_FAULT_SPI_SHORT_RECORD && pos + 5 + asked == size)
                n = asked > f.param ? asked - f.param : 0;
            uint8_t device = p[pos + 2];
            std::vector<uint8_t> rx(n);
            if (forced == kSpiOk)
                ack[2] = static_cast<uint8_t>(device == 0   ? concentrator_bus(p + pos + 5, rx.data(), n)
                                              : device == 1 ? aux_bus(p + pos + 5, rx.data(), n)
                                                            : kSpiWrongParam);
            else
                ack[2] = forced;
            put_be16(ack + 3, n);
            a.payload.insert(a.payload.end(), ack, ack + 5);
            a.payload.insert(a.payload.end(), rx.begin(), rx.end());
            pos += 5 + asked;
        } else if (type == kRecordRmw && pos + 6 <= size) {
            uint16_t address = be16(p + pos + 2);
            uint8_t mask = p[pos + 4], bits = p[pos + 5];
            if (forced == kSpiOk)
                B().regs[address] = static_cast<uint8_t>((B().regs[address] & ~mask) | (bits & mask));
            ack[2] = forced;
            a.payload.insert(a.payload.end(), ack, ack + 5);
            pos += 6;
        } else {
            /* Unknown or cut-short record: the firmware gives up on the rest. */
            ack[2] = kSpiWrongParam;
            a.payload.insert(a.payload.end(), ack, ack + 5);
            break;
        }
        record++;
    }
    if (f.kind == VBOARD_FAULT_FEWER_RECORDS) {
        std::vector<size_t> starts;
        for (size_t q = 0; q < a.payload.size();) {
            starts.push_back(q);
            q += a.payload[q + 1] == kRecordTransfer ? 5 + be16(&a.payload[q + 3]) : 5;
        }
        size_t keep = starts.size() > f.param ? starts.size() - f.param : 0;
        a.payload.resize(keep < starts.size() ? starts[keep] : a.payload.size());
    }
    if (f.kind == VBOARD_FAULT_SPI_BAD_LEN && a.payload.size() >= 5) {
        /* Find the last record and stretch its announced length. */
        size_t last = 0, q = 0;
        while (q < a.payload.size()) {
            last = q;
            q += a.payload[q + 1] == kRecordTransfer ? 5 + be16(&a.payload[q + 3]) : 5;
        }
        put_be16(&a.payload[last + 3], be16(&a.payload[last + 3]) + f.param);
    }
}

/* Called with B().mx held. */
answer answer_request(uint8_t type, const uint8_t *p, size_t size, const fault &f)
{
    answer a{static_cast<uint8_t>(type + kAckOffset), {}};
    switch (type) {
    case kReqPing: {
        uint8_t id[21];
        for (int i = 0; i < 3; i++)
            put_be32(id + 4 * i, B().cfg.id_words[i]);
        memcpy(id + 12, B().cfg.version, 9);
        a.payload.assign(id, id + 21);
        break;
    }
    case kReqGetStatus: {
        uint8_t st[6];
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - B().boot);
        put_be32(st, static_cast<uint32_t>(ms.count()));
        put_be16(st + 4, static_cast<uint16_t>(B().cfg.temperature_centi));
        a.payload.assign(st, st + 6);
        break;
    }
    case kReqWriteGpio: {
        uint8_t status = 0;
        if (size >= 3) {
            log_entry(B().gpio, vboard_gpio_write{p[0], p[1], p[2]});
        } else {
            status = 1;
        }
        if (f.kind == VBOARD_FAULT_GPIO_STATUS)
            status = static_cast<uint8_t>(f.param);
        a.payload.push_back(status);
        break;
    }
    case kReqMultipleSpi:
        answer_multiple_spi(p, size, f, a);
        break;
    default:
        /* Bootloader mode, reset, single SPI: acknowledged without payload. */
        break;
    }
    if (f.kind == VBOARD_FAULT_ACK_TYPE)
        a.type = static_cast<uint8_t>(f.param);
    if (f.kind == VBOARD_FAULT_OVERSIZE)
        a.payload.insert(a.payload.end(), f.param, 0xEE);
    if (f.kind == VBOARD_FAULT_SHORT)
        a.payload.resize(a.payload.size() > f.param ? a.payload.size() - f.param : 0);
    return a;
}

/* The read end of the stop pipe while the MCU runs: every wait of the MCU
 * watches it, so that vboard_stop never waits on a host that stopped reading. */
int stop_fd()
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    return B().wake[0];
}

/* Sleeps ms, or less when the board stops; false when it stops. */
bool nap(unsigned ms)
{
    pollfd p = {stop_fd(), POLLIN, 0};
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return true;
        if (poll(&p, 1, static_cast<int>(left.count())) > 0)
            return false;
    }
}

/* A fault's nap: sleeps ms unless the board stops (-1) or its faults are
 * cleared (0) first, which ends a late answer or a deaf spell at once;
 * 1 when the time passed. */
int fault_nap(unsigned ms)
{
    unsigned clears = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(B().mx);
        clears = B().clears;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return 1;
        if (!nap(static_cast<unsigned>(std::min<long long>(left.count(), 5))))
            return -1;
        std::lock_guard<std::recursive_mutex> lock(B().mx);
        if (B().clears != clears)
            return 0;
    }
}

/* Writes everything, waiting while the port is full; false on error or
 * when the board stops first. The master is non-blocking. */
bool write_all(int fd, const uint8_t *bytes, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, bytes, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p[2] = {{fd, POLLOUT, 0}, {stop_fd(), POLLIN, 0}};
            const nfds_t count = p[1].fd >= 0 ? 2 : 1;
            if (poll(p, count, 100) > 0 && count == 2 && p[1].revents != 0)
                return false;
            continue;
        }
        if (n <= 0)
            return false;
        bytes += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void hang_up()
{
    /* Both ends of our side go: the library's descriptor sees a hung-up tty. */
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    if (B().slave_keep >= 0)
        close(B().slave_keep);
    if (B().master >= 0)
        close(B().master);
    B().slave_keep = B().master = -1;
}

/* Sends the answer as the fault says; false when the board hung up. stale
 * is the answer sent before this one. */
bool send_answer(int fd, const std::vector<uint8_t> &bytes, const std::vector<uint8_t> &stale, const fault &f)
{
    switch (f.kind) {
    case VBOARD_FAULT_SILENT:
        return true;
    case VBOARD_FAULT_TRUNCATE:
        write_all(fd, bytes.data(), std::min<size_t>(f.param, bytes.size()));
        return true;
    case VBOARD_FAULT_HANGUP:
        write_all(fd, bytes.data(), std::min<size_t>(f.param, bytes.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
    case VBOARD_FAULT_DELAY:
        if (fault_nap(f.param) > 0)
            write_all(fd, bytes.data(), bytes.size());
        return true;
    case VBOARD_FAULT_STALL: {
        size_t first = std::min<size_t>(f.param & 0xFFFF, bytes.size());
        write_all(fd, bytes.data(), first);
        if (nap(f.param >> 16))
            write_all(fd, bytes.data() + first, bytes.size() - first);
        return true;
    }
    case VBOARD_FAULT_DEAF:
    case VBOARD_FAULT_DEAF_KEEP: {
        write_all(fd, bytes.data(), bytes.size());
        std::lock_guard<std::recursive_mutex> lock(B().mx);
        B().deaf_ms = f.param;
        B().deaf_keep = f.kind == VBOARD_FAULT_DEAF_KEEP;
        return true;
    }
    case VBOARD_FAULT_DUPLICATE:
    case VBOARD_FAULT_STALE: {
        /* One write: the copy is there before the host asks again. */
        std::vector<uint8_t> twice(bytes);
        const std::vector<uint8_t> &copy = f.kind == VBOARD_FAULT_DUPLICATE ? bytes : stale;
        twice.insert(twice.end(), copy.begin(), copy.end());
        write_all(fd, twice.data(), twice.size());
        return true;
    }
    case VBOARD_FAULT_PIECES: {
        size_t step = f.param == 0 ? 1 : f.param;
        for (size_t off = 0; off < bytes.size(); off += step) {
            if (!write_all(fd, bytes.data() + off, std::min(step, bytes.size() - off)))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    default:
        write_all(fd, bytes.data(), bytes.size());
        return true;
    }
}

/* Handles one whole request; false when the board hung up. */
bool serve_request(int fd, const uint8_t *req, size_t len)
{
    std::vector<uint8_t> out;
    fault f;
    {
        std::lock_guard<std::recursive_mutex> lock(B().mx);
        log_entry(B().requests, std::vector<uint8_t>(req, req + len));
        f = take_fault(req[3]);
        answer a = answer_request(req[3], req + kHeaderSize, len - kHeaderSize, f);
        out.resize(kHeaderSize + a.payload.size());
        out[0] = req[0];
        put_be16(&out[1], a.payload.size());
        out[3] = a.type;
        std::copy(a.payload.begin(), a.payload.end(), out.begin() + kHeaderSize);
        if (B().cfg.verbose && B().cfg.log_message != nullptr) {
            B().cfg.log_message(1, req, len);
            if (f.kind != VBOARD_FAULT_SILENT)
                B().cfg.log_message(0, out.data(), out.size());
        } else if (B().cfg.verbose) {
            log_bytes(">", req, len);
            if (f.kind != VBOARD_FAULT_SILENT)
                log_bytes("<", out.data(), out.size());
        }
    }
    if (B().cfg.latency_us > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(B().cfg.latency_us));
    std::vector<uint8_t> stale;
    {
        std::lock_guard<std::recursive_mutex> lock(B().mx);
        stale = std::exchange(B().last_answer, out);
    }
    bool alive = send_answer(fd, out, stale, f);
    {
        std::lock_guard<std::recursive_mutex> lock(B().mx);
        B().handled++;
    }
    B().cv.notify_all();
    if (!alive)
        hang_up();
    return alive;
}

unsigned take_deaf_ms(bool *keep)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    *keep = std::exchange(B().deaf_keep, false);
    /* A spell that keeps what came has nothing to throw away at its end. */
    B().deaf_spell = B().deaf_ms > 0 && !*keep;
    return std::exchange(B().deaf_ms, 0u);
}

/* Throws away what came to the port during a deaf spell, once: at its end,
 * or at a clear that ends it first (so that what comes after the clear is
 * served). Called with B().mx held. */
void end_deaf_spell()
{
    if (!B().deaf_spell)
        return;
    B().deaf_spell = false;
    uint8_t buf[4096];
    while (B().master >= 0 && read(B().master, buf, sizeof buf) > 0) {
    }
}

void mcu_loop(int fd, int wake)
{
    /* The MCU is another device: the host's signals are not its own. */
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    std::vector<uint8_t> in;
    uint8_t buf[4096];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0) {
            /* No reader on the other side right now; look again shortly. */
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0 && errno == EIO) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (n <= 0)
            return;
        in.insert(in.end(), buf, buf + n);
        while (in.size() >= kHeaderSize) {
            size_t size = be16(&in[1]);
            if (size > kMaxPayload) {
                /* Not a request of this protocol: drop the byte and resynchronise. */
                in.erase(in.begin());
                continue;
            }
            if (in.size() < kHeaderSize + size)
                break;
            if (!serve_request(fd, in.data(), kHeaderSize + size))
                return;
            in.erase(in.begin(), in.begin() + static_cast<long>(kHeaderSize + size));
            bool keep = false;
            if (unsigned deaf = take_deaf_ms(&keep); deaf > 0) {
                /* Busy elsewhere: the port fills up. What came meanwhile is
                 * lost, as on a board whose MCU was reset, or (keep) waits
                 * to be read, a request begun in it waited for whole. */
                if (fault_nap(deaf) < 0)
                    return;
                if (!keep) {
                    {
                        std::lock_guard<std::recursive_mutex> lock(B().mx);
                        end_deaf_spell();
                    }
                    in.clear();
                }
            }
        }
    }
}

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
    const bool skipped = B().spidev_fault_times != 0 && B().spidev_fault_skip > 0;
    if (skipped)
        B().spidev_fault_skip--;
    if (!skipped && B().spidev_fault_times != 0 && B().spidev_fault == VBOARD_SPIDEV_EIO) {
        if (B().spidev_fault_times > 0)
            B().spidev_fault_times--;
        errno = EIO;
        return -1;
    }
    for (size_t i = 0; i < count; i++) {
        const spi_ioc_transfer &t = xfers[i];
        std::vector<uint8_t> tx(t.len, 0), rx(t.len, 0);
        if (t.tx_buf != 0)
            memcpy(tx.data(), reinterpret_cast<const void *>(static_cast<uintptr_t>(t.tx_buf)), t.len);
        if (node.route.dev != nullptr)
            node.route.dev(node.route.ctx, tx.data(), rx.data(), t.len);
        if (t.rx_buf != 0)
            memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(t.rx_buf)), rx.data(), t.len);
        record_transfer(node, t, tx.data(), rx.data());
    }
    if (!skipped && B().spidev_fault_times != 0 && B().spidev_fault == VBOARD_SPIDEV_SHORT) {
        if (B().spidev_fault_times > 0)
            B().spidev_fault_times--;
        return static_cast<int>(total) - 1;
    }
    return static_cast<int>(total);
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

const vdev_ops spidev_ops = {spidev_ioctl};

int bus_concentrator(void *, const uint8_t *tx, uint8_t *rx, size_t len)
{
    return concentrator_bus(tx, rx, len);
}

/* The parts on the board's own I2C bus: plain storage, filled by the models'
 * constructors before any dynamic initialization of this file could run. */
vboard_i2c_part i2c_parts[VBOARD_I2C_PARTS];
size_t i2c_part_count;

void attach_i2c_parts(const char *bus, const vboard_config *cfg)
{
    for (size_t i = 0; i < i2c_part_count; i++)
        i2c_parts[i](bus, cfg);
}

void stop_locked_parts()
{
    for (spidev_node *n : B().spidevs) {
        vdev_forget(n->path.c_str());
        delete n;
    }
    B().spidevs.clear();
    if (!B().tty_link.empty())
        vdev_forget(B().tty_link.c_str());
    if (!B().i2c_path.empty())
        vi2c_forget_bus(B().i2c_path.c_str());
}

} // namespace

extern "C" {

void vboard_config_default(vboard_config *cfg)
{
    *cfg = vboard_config{};
    memcpy(cfg->version, "V00.02.06", 10);
    cfg->id_words[0] = 0x4D454C56; /* "MELV" */
    cfg->id_words[1] = 0x00000001;
    cfg->id_words[2] = 0x00000002;
    cfg->temperature_centi = 2500;
}

int vboard_start(const vboard_config *cfg)
{
    vboard_config defaults;
    if (cfg == nullptr) {
        vboard_config_default(&defaults);
        cfg = &defaults;
    }
    vboard_stop();

    std::unique_lock<std::recursive_mutex> lock(B().mx);
    B().cfg = *cfg;
    B().cfg.version[9] = '\0';
    B().tty_link = cfg->tty_link ? cfg->tty_link : "";
    B().spi_path = cfg->spi_path ? cfg->spi_path : "";
    B().requests.clear();
    B().handled = 0;
    B().gpio.clear();
    B().spi_log.clear();
    memset(B().regs, 0, sizeof B().regs);
    for (spi_route &r : B().mux)
        r = spi_route{};
    B().aux = spi_route{};
    for (fault &f : B().faults)
        f = fault{};
    B().request_number = 0;
    B().deaf_ms = 0;
    B().deaf_spell = false;
    B().deaf_keep = false;
    B().last_answer.clear();
    B().spidev_fault = VBOARD_SPIDEV_OK;
    B().spidev_fault_times = 0;
    B().spidev_fault_skip = 0;
    B().boot = std::chrono::steady_clock::now();

    if (cfg->tty_target != nullptr) {
        B().tty_path = cfg->tty_target;
    } else {
        B().master = vpty_open(B().tty_path, vpty_mode::fresh);
        if (B().master < 0)
            return -1;
        /* Our own hold on the slave keeps the pty alive between the host's
         * opens, as a USB serial device stays while nobody has it open. */
        B().slave_keep = ::open(B().tty_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (B().cfg.pending_len > 0)
            write_all(B().master, B().cfg.pending, std::min(B().cfg.pending_len, sizeof B().cfg.pending));
        if (pipe2(B().wake, O_CLOEXEC) != 0) {
            close(B().master);
            return -1;
        }
        B().mcu = std::thread(mcu_loop, B().master, B().wake[0]);
    }
    B().running = true;
    lock.unlock();

    if (!B().tty_link.empty())
        vdev_redirect(B().tty_link.c_str(), B().tty_path.c_str());
    if (!B().spi_path.empty())
        vboard_declare_spidev(B().spi_path.c_str(), bus_concentrator, nullptr);
    B().i2c_path = cfg->i2c_path ? cfg->i2c_path : "";
    if (!B().i2c_path.empty() && vi2c_declare_bus(B().i2c_path.c_str()) == 0)
        attach_i2c_parts(B().i2c_path.c_str(), cfg);
    vdev_set_active(1);
    return 0;
}

void vboard_stop(void)
{
    std::unique_lock<std::recursive_mutex> lock(B().mx);
    if (!B().running)
        return;
    B().running = false;
    std::thread mcu = std::move(B().mcu);
    int wake = B().wake[1];
    lock.unlock();
    if (wake >= 0) {
        char c = 1;
        (void)!write(wake, &c, 1);
    }
    if (mcu.joinable())
        mcu.join();
    lock.lock();
    vdev_set_active(0);
    stop_locked_parts();
    for (int *fd : {&B().master, &B().slave_keep, &B().wake[0], &B().wake[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

int vboard_running(void)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    return B().running ? 1 : 0;
}

const char *vboard_tty_path(void)
{
    return B().tty_path.c_str();
}

size_t vboard_request_count(void)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    return B().requests.size();
}

size_t vboard_request(size_t index, uint8_t *buf, size_t capacity)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    if (index >= B().requests.size())
        return 0;
    const auto &r = B().requests[index];
    if (buf != nullptr)
        memcpy(buf, r.data(), std::min(capacity, r.size()));
    return r.size();
}

void vboard_clear_log(void)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    B().requests.clear();
    B().handled = 0;
    B().gpio.clear();
    B().spi_log.clear();
}

int vboard_wait_requests(size_t count, int timeout_ms)
{
    std::unique_lock<std::recursive_mutex> lock(B().mx);
    bool done = B().cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return B().handled >= count; });
    return done ? 0 : -1;
}

size_t vboard_gpio_count(void)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    return B().gpio.size();
}

int vboard_gpio_get(size_t index, vboard_gpio_write *out)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    if (out == nullptr || index >= B().gpio.size())
        return -1;
    *out = B().gpio[index];
    return 0;
}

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

uint8_t vboard_reg_get(uint16_t address)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    return B().regs[address];
}

void vboard_set_version(const char *version)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    snprintf(B().cfg.version, sizeof B().cfg.version, "%s", version);
}

void vboard_set_temperature(int16_t centi)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    B().cfg.temperature_centi = centi;
}

int vboard_replug(void)
{
    std::unique_lock<std::recursive_mutex> lock(B().mx);
    if (!B().running || B().master >= 0 || B().cfg.tty_target != nullptr)
        return 0;
    /* The MCU's thread ended with the hang-up. */
    std::thread old = std::move(B().mcu);
    lock.unlock();
    if (old.joinable())
        old.join();
    lock.lock();
    B().master = vpty_open(B().tty_path, vpty_mode::fresh);
    if (B().master < 0)
        return -1;
    B().slave_keep = ::open(B().tty_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    B().mcu = std::thread(mcu_loop, B().master, B().wake[0]);
    std::string link = B().tty_link, pty = B().tty_path;
    lock.unlock();
    if (!link.empty())
        vdev_redirect(link.c_str(), pty.c_str());
    return 1;
}

void vboard_reg_set(uint16_t address, uint8_t value)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    B().regs[address] = value;
}

int vboard_add_i2c_part(vboard_i2c_part attach)
{
    if (i2c_part_count >= VBOARD_I2C_PARTS)
        return -1;
    i2c_parts[i2c_part_count++] = attach;
    return 0;
}

void vboard_attach_mux_device(uint8_t mux_target, vboard_spi_device dev, void *ctx)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    B().mux[mux_target] = spi_route{dev, ctx};
}

void vboard_attach_aux_device(vboard_spi_device dev, void *ctx)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    B().aux = spi_route{dev, ctx};
}

int vboard_declare_spidev(const char *path, vboard_spi_device dev, void *ctx)
{
    if (path == nullptr || dev == nullptr)
        return -1;
    auto *node = new spidev_node;
    node->path = path;
    node->route = spi_route{dev, ctx};
    if (vdev_declare(path, &spidev_ops, node) != 0) {
        delete node;
        return -1;
    }
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    B().spidevs.push_back(node);
    return 0;
}

void vboard_fault(vboard_fault_kind kind, int req_type, unsigned after, int times, uint32_t param)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    for (fault &f : B().faults) {
        if (f.kind == VBOARD_FAULT_NONE || f.times == 0) {
            f = fault{kind, req_type, after, times, param};
            return;
        }
    }
}

void vboard_fault_clear(void)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    for (fault &f : B().faults)
        f = fault{};
    B().request_number = 0;
    B().deaf_ms = 0;
    end_deaf_spell();
    B().clears++;
    B().deaf_keep = false;
    B().spidev_fault = VBOARD_SPIDEV_OK;
    B().spidev_fault_times = 0;
    B().spidev_fault_skip = 0;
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
