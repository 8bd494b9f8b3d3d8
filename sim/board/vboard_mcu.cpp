/*
 * The MCU of the virtual board on its pseudo-terminal: reads the host's
 * requests, answers them from the register file and the buses as the board's
 * firmware does, and shows the faults it is told to.
 */
#include "vboard.h"
#include "vboard_parts.h"
#include "vdev.h"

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

/* ---------------------------------------------------------------- the MCU */

constexpr uint8_t kReqBootloaderMode = 0x02, kReqReset = 0x03, kReqSpi = 0x05;

struct answer {
    uint8_t type;
    std::vector<uint8_t> payload;
    bool unknown = false; /* a request type the firmware does not know: no answer */
};

/* Picks the fault that applies to this request, if any. Called with B().mx held. */
fault take_fault(uint8_t type)
{
    unsigned number = B().request_number++;
    for (fault &f : B().faults) {
        if (f.kind == VBOARD_FAULT_NONE || f.kind == VBOARD_FAULT_NO_ECHO || f.times == 0 || number < f.after)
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

/* Whether the MCU echoes request ids (it does unless told otherwise).
 * Called with B().mx held. */
bool echoes_ids()
{
    for (const fault &f : B().faults) {
        if (f.kind == VBOARD_FAULT_NO_ECHO && f.times != 0)
            return false;
    }
    return true;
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
        /* A version shorter than the field is followed by zeros, not by
         * what an earlier, longer one left there. */
        memset(id + 12, 0, 9);
        memcpy(id + 12, B().cfg.version, strnlen(B().cfg.version, 9));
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
    case kReqBootloaderMode:
    case kReqReset:
    case kReqSpi:
        /* Acknowledged without payload. */
        break;
    default:
        /* Not a request of this firmware: read, and answered with nothing,
         * so that a probe does not take it for one that exists. */
        a.unknown = true;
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
    case VBOARD_FAULT_STALE_FIRST: {
        /* Both in one write: the stale copy is there before the answer. */
        std::vector<uint8_t> both(stale);
        both.insert(both.end(), bytes.begin(), bytes.end());
        write_all(fd, both.data(), both.size());
        return true;
    }
    case VBOARD_FAULT_SLOW:
        for (size_t off = 0; off < bytes.size(); off++) {
            if (off > 0 && !nap(f.param))
                return true;
            if (!write_all(fd, bytes.data() + off, 1))
                return true;
        }
        return true;
    case VBOARD_FAULT_TWICE_LATE:
        write_all(fd, bytes.data(), bytes.size());
        if (fault_nap(f.param) > 0)
            write_all(fd, bytes.data(), bytes.size());
        return true;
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
    bool unknown = false;
    {
        std::lock_guard<std::recursive_mutex> lock(B().mx);
        log_entry(B().requests, std::vector<uint8_t>(req, req + len));
        f = take_fault(req[3]);
        answer a = answer_request(req[3], req + kHeaderSize, len - kHeaderSize, f);
        unknown = a.unknown;
        out.resize(kHeaderSize + a.payload.size());
        out[0] = echoes_ids() ? req[0] : 0;
        put_be16(&out[1], a.payload.size());
        out[3] = a.type;
        std::copy(a.payload.begin(), a.payload.end(), out.begin() + kHeaderSize);
        if (B().cfg.verbose && B().cfg.log_message != nullptr) {
            B().cfg.log_message(1, req, len);
            if (f.kind != VBOARD_FAULT_SILENT && !unknown)
                B().cfg.log_message(0, out.data(), out.size());
        } else if (B().cfg.verbose) {
            log_bytes(">", req, len);
            if (f.kind != VBOARD_FAULT_SILENT && !unknown)
                log_bytes("<", out.data(), out.size());
        }
    }
    if (B().cfg.latency_us > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(B().cfg.latency_us));
    bool alive = true;
    if (!unknown) {
        std::vector<uint8_t> stale;
        {
            std::lock_guard<std::recursive_mutex> lock(B().mx);
            stale = std::exchange(B().last_answer, out);
        }
        alive = send_answer(fd, out, stale, f);
    }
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


} // namespace

namespace vboard_parts __attribute__((visibility("hidden"))) {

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

void mcu_loop(int fd, int wake)
{
    /* The MCU is another device: the host's signals are not its own. */
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    std::vector<uint8_t> in;
    uint8_t buf[4096];
    auto last_byte = std::chrono::steady_clock::now();
    for (;;) {
        /* A request begun waits for its rest only so long. */
        int wait = -1;
        if (!in.empty()) {
            const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                     last_byte);
            wait = static_cast<int>(std::max<long long>(0, VBOARD_MCU_RECEIVE_TIMEOUT_MS - since.count()));
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const int ready = poll(fds, 2, wait);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (ready == 0) {
            in.clear();
            continue;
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
        last_byte = std::chrono::steady_clock::now();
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
                last_byte = std::chrono::steady_clock::now(); /* the time-out runs from its return */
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

} // namespace vboard_parts

extern "C" {

int vboard_fault(vboard_fault_kind kind, int req_type, unsigned after, int times, uint32_t param)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    for (fault &f : B().faults) {
        if (f.kind == VBOARD_FAULT_NONE || f.times == 0) {
            f = fault{kind, req_type, after, times, param};
            return 0;
        }
    }
    return -1;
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

} // extern "C"
