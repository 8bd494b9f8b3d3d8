/*
 * The link kept open against a hostile MCU, the way a forwarder keeps it: a
 * seeded run of register reads (single, and bursts up to what one request
 * carries), writes, write bursts, read-modify-writes and bulk flushes of the
 * concentrator, the MCU's temperature, and the kesto's and the drenn's
 * commands on the same port, with a fault before about one call in five:
 * every fault of the virtual MCU that these calls can meet, on the call's
 * own request or on the PING of its resynchronisation, a port that stops
 * taking a request part-way, and read data that holds PING answers. The link
 * is opened again only when the board hangs up.
 *
 * Judged against the board's true state after every call that returns 0: a
 * read returns what the register file (the kesto's registers, the drenn's
 * answer) holds when the MCU serves it, bytes put there for this call that
 * differ from what the answers before it carried; after a write or a flush
 * that returns 0, the board holds exactly what was written (each register set
 * to another value first). A call that fails says so (an ERROR line), and
 * without new faults the link works again within three calls.
 *
 * The board's MCU echoes request ids, so a stale copy sent after the request
 * has arrived and before the real answer is judged too: the link reads past
 * it. The board sends its duplicate and stale copies in the same write as
 * the answer; they are drawn only where answer and copy fit the port's
 * buffer together, so that the copy is there before the library looks again.
 *
 * MELVO_ORACLE_SEED sets the random sequence (default 1), MELVO_ORACLE_CALLS
 * the number of calls (default 3000). A failure names the seed, the call, the
 * fault and the lines the library printed.
 */
#include "drenn_com.h"
#include "kesto_com.h"
#include "melvo_com.h"
#include "melvo_log.h"
#include "melvo_mcu.h"
#include "vdrenn.h"

#include "full_port.h"
#include "kesto_fixture.h"

#include <sys/syscall.h>
#include <sys/uio.h>

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

using namespace melvo_test;

namespace {

constexpr uint8_t kDrennMux = 0x01;
constexpr size_t kIdentityLen = MCU_HEADER_SIZE + MCU_PING_PAYLOAD_SIZE;
/* Answer and copy fit the port's buffer together below this. */
constexpr size_t kCopyFits = 1500;

std::string hex(const bytes &b)
{
    std::ostringstream os;
    for (size_t i = 0; i < b.size() && i < 16; i++)
        os << (i ? " " : "") << std::hex << (int)b[i];
    if (b.size() > 16)
        os << " ...";
    return os.str();
}

/* Where two byte strings part, from the first byte that differs: what the
 * call returned (or sent), and what the board holds. */
std::string differ(const char *done, const bytes &got, const bytes &truth)
{
    size_t at = 0;
    while (at < got.size() && at < truth.size() && got[at] == truth[at])
        at++;
    std::ostringstream os;
    os << "from byte " << at << " of " << truth.size() << ": " << done << " "
       << hex(bytes(got.begin() + (long)std::min(at, got.size()), got.end())) << ", the board holds "
       << hex(bytes(truth.begin() + (long)std::min(at, truth.size()), truth.end()));
    return os.str();
}

/* The library's lines of the current call. */
void keep_line(melvo_log_level level, const char *line, void *context)
{
    auto *out = static_cast<std::vector<std::pair<melvo_log_level, std::string>> *>(context);
    out->emplace_back(level, line);
}

/* What a fault needs to know of the call it meets. */
struct Call {
    int request = REQ_MULTIPLE_SPI; /* the request the call sends */
    size_t answer = 0;              /* about the payload bytes of its answer */
};

struct FaultDraw {
    const char *name;
    vboard_fault_kind kind;
    bool spi_only;       /* shows on a REQ_MULTIPLE_SPI's answer only */
    bool costly;         /* makes the link wait out its bound */
    bool costly_on_ping; /* the same on a resynchronising PING: no PING answer comes */
    std::function<uint32_t(std::mt19937 &, size_t answer)> param;
};

class LinkOracle : public KestoBoard {
protected:
    void SetUp() override
    {
        KestoBoard::SetUp();
        cfg.log_limit = 256;
        connect(road::usb);
        vdrenn_attach(kDrennMux);
        melvo_log_set_sink(keep_line, &printed_now);
    }
    void TearDown() override
    {
        melvo_log_set_sink(nullptr, nullptr);
        vboard_fault_clear();
        KestoBoard::TearDown();
    }

    uint32_t pick(uint32_t n) { return (uint32_t)(rng() % n); }
    uint8_t byte() { return (uint8_t)rng(); }

    /* A byte that none of the last answers of its kind carried. */
    uint8_t fresh(std::vector<uint8_t> &recent)
    {
        uint8_t v;
        do
            v = byte();
        while (std::find(recent.begin(), recent.end(), v) != recent.end());
        recent.push_back(v);
        if (recent.size() > 8)
            recent.erase(recent.begin());
        return v;
    }
    /* Random bytes, and now and then a PING answer inside them: the MCU's
     * own identity or another one. */
    bytes data(size_t n)
    {
        bytes b(n);
        for (auto &x : b)
            x = byte();
        if (n >= kIdentityLen + 1 && pick(3) == 0) {
            uint8_t ping[kIdentityLen] = {byte(), 0, MCU_PING_PAYLOAD_SIZE, ACK_PING};
            for (int w = 0; w < 3; w++)
                for (int k = 0; k < 4; k++)
                    ping[MCU_HEADER_SIZE + 4 * w + k] = (uint8_t)(cfg.id_words[w] >> (24 - 8 * k));
            memcpy(ping + MCU_HEADER_SIZE + 12, pick(2) ? cfg.version : "V09.09.09", 9);
            memcpy(&b[pick((uint32_t)(n - kIdentityLen))], ping, sizeof ping);
        }
        return b;
    }
    /* The concentrator's 15-bit register space, in areas: single accesses and
     * read bursts, bulk records, write bursts. */
    uint16_t address(unsigned span) { return (uint16_t)(0x0100 + pick(0x4F00 - span)); }

    /* Register values that differ from what is to be written there. */
    void preset_cnx(uint16_t a, const bytes &to_come)
    {
        for (size_t i = 0; i < to_come.size(); i++)
            vboard_reg_set((uint16_t)(a + i), (uint8_t)~to_come[i]);
    }
    bytes cnx_regs(uint16_t a, size_t n)
    {
        bytes b(n);
        for (size_t i = 0; i < n; i++)
            b[i] = vboard_reg_get((uint16_t)(a + i));
        return b;
    }
    bytes kesto_regs(uint16_t a, size_t n)
    {
        bytes b(n);
        for (size_t i = 0; i < n; i++)
            b[i] = vkesto_reg_get((uint16_t)(a + i));
        return b;
    }

    /* ---------------------------------------------------------- the calls */

    /* Each call returns the library's result; on 0, wrong says what the
     * board holds instead of what was returned or written. */
    int read_register(std::string &wrong)
    {
        const uint16_t a = address(1);
        const uint8_t truth = fresh(recent_single);
        vboard_reg_set(a, truth);
        uint8_t v = (uint8_t)~truth;
        const int ret = cnx_com_r(0, a, &v);
        if (ret == 0 && v != truth)
            wrong = "register " + std::to_string(a) + " read " + std::to_string(v) + ", the board holds " + std::to_string(truth);
        return ret;
    }
    int read_burst(std::string &wrong, uint16_t n)
    {
        const uint16_t a = address(n);
        const bytes truth = data(n);
        for (size_t i = 0; i < n; i++)
            vboard_reg_set((uint16_t)(a + i), truth[i]);
        bytes got(n, 0xEE);
        const int ret = cnx_com_rb(0, a, got.data(), n);
        if (ret == 0 && got != truth)
            wrong = "burst of " + std::to_string(n) + " at " + std::to_string(a) + " " + differ("read", got, truth);
        return ret;
    }
    int write_register(std::string &wrong)
    {
        const uint16_t a = address(1);
        const bytes v = {byte()};
        preset_cnx(a, v);
        const int ret = cnx_com_w(0, a, v[0]);
        if (ret == 0 && cnx_regs(a, 1) != v)
            wrong = "register " + std::to_string(a) + " holds " + hex(cnx_regs(a, 1)) + " after a write of " + hex(v);
        return ret;
    }
    /* Bursts write an area of their own, which nothing reads: a burst cut
     * by a full port lands at the next call, when its rest is sent. */
    int write_burst(std::string &wrong, uint16_t n)
    {
        const uint16_t a = (uint16_t)(0x5800 + pick(0x2800u - n));
        const bytes v = data(n);
        preset_cnx(a, v);
        const int ret = cnx_com_wb(0, a, v.data(), n);
        if (ret == 0 && cnx_regs(a, n) != v)
            wrong = "burst of " + std::to_string(n) + " written at " + std::to_string(a) + " " + differ("wrote", v, cnx_regs(a, n));
        return ret;
    }
    /* One read-modify-write with a change to make; the register's value to come. */
    uint8_t rmw_case(uint16_t a, uint8_t *offset, uint8_t *count, uint8_t *value)
    {
        *offset = (uint8_t)pick(8);
        *count = (uint8_t)(1 + pick(8 - *offset));
        *value = byte();
        const uint8_t mask = (uint8_t)(((1u << *count) - 1u) << *offset);
        const uint8_t bits = (uint8_t)(*value << *offset);
        uint8_t old = byte();
        if ((old & mask) == (bits & mask))
            old ^= mask;
        vboard_reg_set(a, old);
        return (uint8_t)((old & ~mask) | (bits & mask));
    }
    int read_modify_write(std::string &wrong)
    {
        const uint16_t a = address(1);
        uint8_t offset, count, value;
        const uint8_t due = rmw_case(a, &offset, &count, &value);
        const int ret = cnx_com_rmw(0, a, offset, count, value);
        if (ret == 0 && vboard_reg_get(a) != due)
            wrong = "register " + std::to_string(a) + " holds " + std::to_string(vboard_reg_get(a)) +
                    " after a read-modify-write to " + std::to_string(due);
        return ret;
    }
    /* Queues writes, bursts and read-modify-writes of the concentrator in
     * bulk mode, on registers of their own; what they are to leave. */
    std::map<uint16_t, uint8_t> queue_cnx(unsigned records)
    {
        std::map<uint16_t, uint8_t> due;
        uint16_t a = (uint16_t)(0x5000 + pick(0x400));
        for (unsigned i = 0; i < records; i++, a = (uint16_t)(a + 16)) {
            const uint32_t shape = pick(3);
            if (shape == 0) {
                uint8_t offset, count, value;
                due[a] = rmw_case(a, &offset, &count, &value);
                EXPECT_EQ(cnx_com_rmw(0, a, offset, count, value), 0);
            } else {
                const bytes v = data(shape == 1 ? 1 : 1 + pick(12));
                preset_cnx(a, v);
                for (size_t k = 0; k < v.size(); k++)
                    due[(uint16_t)(a + k)] = v[k];
                EXPECT_EQ(cnx_com_wb(0, a, v.data(), (uint16_t)v.size()), 0);
            }
        }
        return due;
    }
    std::string cnx_missing(const std::map<uint16_t, uint8_t> &due)
    {
        for (const auto &[a, v] : due)
            if (vboard_reg_get(a) != v)
                return "register " + std::to_string(a) + " holds " + std::to_string(vboard_reg_get(a)) +
                       " after a flush that wrote " + std::to_string(v);
        return "";
    }
    int bulk_flush(std::string &wrong, unsigned records)
    {
        EXPECT_EQ(cnx_com_set_write_mode(1), 0);
        const auto due = queue_cnx(records);
        const int ret = cnx_com_flush();
        if (ret == 0)
            wrong = cnx_missing(due);
        return ret;
    }
    int temperature(std::string &wrong)
    {
        int16_t centi;
        do
            centi = (int16_t)(-4000 + (int)pick(12500));
        while (std::find(recent_centi.begin(), recent_centi.end(), centi) != recent_centi.end());
        recent_centi.push_back(centi);
        if (recent_centi.size() > 8)
            recent_centi.erase(recent_centi.begin());
        vboard_set_temperature(centi);
        float t = -999.0f;
        const int ret = cnx_com_get_temperature(&t);
        const float truth = (float)((double)centi / 100.0);
        if (ret == 0 && t != truth)
            wrong = "temperature " + std::to_string(t) + ", the MCU has " + std::to_string(truth);
        return ret;
    }

    /* The kesto: register read 0x1D (address, a status byte, then the
     * registers) and write 0x0D (address, then the values). */
    int kesto_read(std::string &wrong, uint16_t n)
    {
        const uint16_t a = (uint16_t)(0x1000 + pick(0x1000));
        const uint8_t status = fresh(recent_kesto_status);
        vkesto_set_status(status);
        const bytes regs = data(n - 3);
        for (size_t i = 0; i < regs.size(); i++)
            vkesto_reg_set((uint16_t)(a + i), regs[i]);
        bytes truth = {status, status, status};
        truth.insert(truth.end(), regs.begin(), regs.end());
        bytes got(n, 0);
        got[0] = (uint8_t)(a >> 8);
        got[1] = (uint8_t)a;
        const int ret = kesto_com_r(0x1D, got.data(), n);
        if (ret == 0 && got != truth)
            wrong = "kesto read of " + std::to_string(n) + " " + differ("read", got, truth);
        return ret;
    }
    bytes kesto_write_frame(uint16_t a, size_t values)
    {
        bytes frame = {(uint8_t)(a >> 8), (uint8_t)a};
        const bytes v = data(values);
        frame.insert(frame.end(), v.begin(), v.end());
        for (size_t i = 0; i < values; i++)
            vkesto_reg_set((uint16_t)(a + i), (uint8_t)~v[i]);
        return frame;
    }
    std::string kesto_missing(uint16_t a, const bytes &frame)
    {
        const bytes want(frame.begin() + 2, frame.end());
        if (kesto_regs(a, want.size()) != want)
            return "kesto registers written at " + std::to_string(a) + " " + differ("wrote", want, kesto_regs(a, want.size()));
        return "";
    }
    int kesto_write(std::string &wrong, uint16_t values)
    {
        const uint16_t a = (uint16_t)(0x2000 + pick(0x1000));
        const bytes frame = kesto_write_frame(a, values);
        const int ret = kesto_com_w(0x0D, frame.data(), (uint16_t)frame.size());
        if (ret == 0)
            wrong = kesto_missing(a, frame);
        return ret;
    }
    std::vector<std::pair<uint16_t, bytes>> queue_kesto(unsigned records)
    {
        std::vector<std::pair<uint16_t, bytes>> frames;
        uint16_t a = (uint16_t)(0x3000 + pick(0x400));
        for (unsigned i = 0; i < records; i++, a = (uint16_t)(a + 32)) {
            bytes frame = kesto_write_frame(a, 1 + pick(20));
            EXPECT_EQ(kesto_com_w(0x0D, frame.data(), (uint16_t)frame.size()), 0);
            frames.emplace_back(a, frame);
        }
        return frames;
    }
    std::string kesto_all_missing(const std::vector<std::pair<uint16_t, bytes>> &frames)
    {
        for (const auto &[a, frame] : frames)
            if (std::string w = kesto_missing(a, frame); !w.empty())
                return w;
        return "";
    }
    int kesto_flush(std::string &wrong, unsigned records)
    {
        EXPECT_EQ(kesto_com_set_write_mode(1), 0);
        const auto frames = queue_kesto(records);
        const int ret = kesto_com_flush();
        if (ret == 0)
            wrong = kesto_all_missing(frames);
        return ret;
    }
    /* Both sides queue in the one bulk buffer; one flushes, then the other:
     * each flush that returns 0 carried out every record of its side. The
     * flush judged: the first that returned 0 with records missing, else
     * the first that failed. */
    int shared_flush(std::string &wrong, bool cnx_first)
    {
        EXPECT_EQ(cnx_com_set_write_mode(1), 0);
        EXPECT_EQ(kesto_com_set_write_mode(1), 0);
        const auto cnx_due = queue_cnx(1 + pick(8));
        const auto kesto_due = queue_kesto(1 + pick(8));
        const int first = cnx_first ? cnx_com_flush() : kesto_com_flush();
        if (first == 0)
            wrong = cnx_first ? cnx_missing(cnx_due) : kesto_all_missing(kesto_due);
        if (!wrong.empty())
            return 0;
        const int second = cnx_first ? kesto_com_flush() : cnx_com_flush();
        if (second == 0)
            wrong = cnx_first ? kesto_all_missing(kesto_due) : cnx_missing(cnx_due);
        if (!wrong.empty()) {
            wrong = "the second flush: " + wrong;
            return 0;
        }
        return first != 0 ? first : second;
    }

    /* The drenn clocks back bytes set for this call; a write must have
     * reached it whole. */
    int drenn_read(std::string &wrong, uint16_t n)
    {
        const bytes miso = data(n + 2u);
        vdrenn_set_answer(miso.data(), miso.size());
        bytes got(n, 0);
        const uint8_t op = byte();
        const int ret = drenn_com_r(CNX_COM_USB, cnx_com_target(), kDrennMux, op, got.data(), n);
        const bytes truth(miso.begin() + 2, miso.end());
        if (ret == 0 && got != truth)
            wrong = "drenn read of " + std::to_string(n) + " " + differ("read", got, truth);
        return ret;
    }
    int drenn_write(std::string &wrong, uint16_t n)
    {
        const bytes params = data(n);
        const uint8_t op = byte();
        bytes frame = {kDrennMux, op};
        frame.insert(frame.end(), params.begin(), params.end());
        vdrenn_clear();
        const int ret = drenn_com_w(CNX_COM_USB, cnx_com_target(), kDrennMux, op, params.data(), n);
        bytes last;
        if (const size_t count = vdrenn_frame_count(); count > 0) {
            last.resize(vdrenn_frame(count - 1, nullptr, 0));
            vdrenn_frame(count - 1, last.data(), last.size());
        }
        if (ret == 0 && last != frame)
            wrong = "the drenn's last frame " + differ("sent", frame, last);
        return ret;
    }

    /* After a hang-up the board comes back on a fresh port; both links are
     * opened again on it. */
    void reopen_after_hang_up()
    {
        (void)cnx_com_close();
        ASSERT_EQ(cnx_com_open(CNX_COM_USB, "/dev/ttyACM0"), 0) << "seed " << seed;
        ASSERT_EQ(kesto_com_open(CNX_COM_USB, nullptr), 0) << "seed " << seed;
    }

    std::mt19937 rng;
    long seed = 1;
    std::vector<uint8_t> recent_single, recent_kesto_status;
    std::vector<int16_t> recent_centi;
    std::vector<std::pair<melvo_log_level, std::string>> printed_now;
};

uint32_t any(std::mt19937 &r, uint32_t lo, uint32_t hi)
{
    return lo + (uint32_t)(r() % (hi - lo + 1));
}

const std::vector<FaultDraw> &faults()
{
    using R = std::mt19937;
    static const std::vector<FaultDraw> table = {
        {"duplicate", VBOARD_FAULT_DUPLICATE, false, false, false, [](R &, size_t) { return 0u; }},
        {"stale copy", VBOARD_FAULT_STALE, false, false, true, [](R &, size_t) { return 0u; }},
        {"transfer cut short", VBOARD_FAULT_SPI_SHORT_RECORD, true, false, false,
         [](R &r, size_t) { return any(r, 1, 3); }},
        {"busy, keeping what comes", VBOARD_FAULT_DEAF_KEEP, false, false, false,
         [](R &r, size_t) { return any(r, 5, 60); }},
        {"in pieces", VBOARD_FAULT_PIECES, false, false, false,
         [](R &r, size_t n) { return std::max<uint32_t>(any(r, 1, 9), (uint32_t)(n / 16)); }},
        {"late", VBOARD_FAULT_DELAY, false, false, false, [](R &r, size_t) { return any(r, 1, 40); }},
        {"stalled", VBOARD_FAULT_STALL, false, false, false,
         [](R &r, size_t n) { return (any(r, 1, 40) << 16) | any(r, 0, (uint32_t)n + 3); }},
        {"wrong type", VBOARD_FAULT_ACK_TYPE, false, false, true,
         [](R &r, size_t) {
             static const uint32_t types[] = {ACK_PING, ACK_GET_STATUS, ACK_WRITE_GPIO, ACK_MULTIPLE_SPI, 0x7E, 0x00, 0xFF};
             return types[r() % 7];
         }},
        {"oversize", VBOARD_FAULT_OVERSIZE, false, false, true,
         [](R &r, size_t) { return r() % 8 == 0 ? 5000u : any(r, 1, 60); }},
        {"short", VBOARD_FAULT_SHORT, false, false, true, [](R &r, size_t) { return any(r, 1, 12); }},
        {"fewer records", VBOARD_FAULT_FEWER_RECORDS, true, false, false, [](R &r, size_t) { return any(r, 1, 2); }},
        {"record failed", VBOARD_FAULT_SPI_STATUS, true, false, false,
         [](R &r, size_t) { return (any(r, 0, 3) << 8) | any(r, 1, 3); }},
        {"record overlong", VBOARD_FAULT_SPI_BAD_LEN, true, false, false, [](R &r, size_t) { return any(r, 1, 30); }},
        {"hang-up", VBOARD_FAULT_HANGUP, false, false, false, [](R &r, size_t n) { return any(r, 0, (uint32_t)n + 4); }},
        {"stale copy first", VBOARD_FAULT_STALE_FIRST, false, false, false, [](R &, size_t) { return 0u; }},
        /* a slow bridge: bytes up to 25 ms apart where the whole answer still
         * comes within the bound, back to back otherwise */
        {"slow", VBOARD_FAULT_SLOW, false, false, false,
         [](R &r, size_t n) { return n <= 60 ? any(r, 5, 25) : 0u; }},
        {"answered twice, late", VBOARD_FAULT_TWICE_LATE, false, false, false,
         [](R &r, size_t) { return any(r, 5, 100); }},
        /* waited out: rare */
        {"silent", VBOARD_FAULT_SILENT, false, true, true, [](R &, size_t) { return 0u; }},
        {"truncated", VBOARD_FAULT_TRUNCATE, false, true, true,
         [](R &r, size_t n) { return any(r, 0, (uint32_t)n + 3); }},
        {"late past the bound", VBOARD_FAULT_DELAY, false, true, true, [](R &r, size_t) { return any(r, 2050, 2600); }},
        {"stalled past the bound", VBOARD_FAULT_STALL, false, true, true,
         [](R &r, size_t n) { return (any(r, 2050, 2600) << 16) | any(r, 0, (uint32_t)n + 3); }},
        {"busy, losing what comes", VBOARD_FAULT_DEAF, false, true, true, [](R &r, size_t) { return any(r, 50, 1500); }},
    };
    return table;
}

TEST_F(LinkOracle, EverySuccessHoldsTheBoardsTrueValues)
{
    seed = env_long("MELVO_ORACLE_SEED", 1);
    const long calls = env_long("MELVO_ORACLE_CALLS", 3000);
    rng.seed((uint32_t)seed);
    const auto &table = faults();

    struct Wrong {
        long call;
        std::string op, fault, what;
        std::vector<std::string> lines;
    };
    std::vector<Wrong> wrongs;
    long failed = 0, nexts = 0, injected = 0, waited = 0, cuts = 0, hang_ups = 0;
    int healthy_failures = 0;  /* failed calls in a row since the last fault */
    bool after_failure = false;
    size_t last_answer = 0;    /* the answer before this one, which a stale copy repeats */
    std::string last_fault = "none";
    long last_fault_call = -1;

    for (long call = 0; call < calls; call++) {
        const uint32_t kind = pick(100);
        uint16_t n = 0;
        Call shape;
        bool cuttable = false; /* a request big enough to cut, harmless when it lands late */
        std::function<int(std::string &)> run;
        std::string op;
        if (kind < 16) {
            op = "read", shape.answer = 10;
            run = [&](std::string &w) { return read_register(w); };
        } else if (kind < 28) {
            const uint32_t s = pick(10);
            n = (uint16_t)(s < 5 ? 2 + pick(14) : s < 8 ? 16 + pick(240) : s < 9 ? 256 + pick(1000) : 4000 + pick(192));
            op = "read burst", shape.answer = n + 9u, cuttable = n >= 256;
            run = [&, n](std::string &w) { return read_burst(w, n); };
        } else if (kind < 38) {
            op = "write", shape.answer = 9;
            run = [&](std::string &w) { return write_register(w); };
        } else if (kind < 44) {
            n = (uint16_t)(pick(6) == 0 ? 1000 + pick(3000) : 2 + pick(100));
            op = "write burst", shape.answer = n + 8u, cuttable = n >= 1000;
            run = [&, n](std::string &w) { return write_burst(w, n); };
        } else if (kind < 50) {
            op = "read-modify-write", shape.answer = 5;
            run = [&](std::string &w) { return read_modify_write(w); };
        } else if (kind < 60) {
            n = (uint16_t)(1 + pick(40));
            op = "bulk flush", shape.answer = 14u * n;
            run = [&, n](std::string &w) { return bulk_flush(w, n); };
        } else if (kind < 67) {
            op = "temperature", shape.request = REQ_GET_STATUS, shape.answer = MCU_STATUS_PAYLOAD_SIZE;
            run = [&](std::string &w) { return temperature(w); };
        } else if (kind < 76) {
            n = (uint16_t)(pick(2) ? 4 : 5 + pick(60));
            op = "kesto read", shape.answer = n + 6u;
            run = [&, n](std::string &w) { return kesto_read(w, n); };
        } else if (kind < 82) {
            n = (uint16_t)(1 + pick(30));
            op = "kesto write", shape.answer = n + 8u;
            run = [&, n](std::string &w) { return kesto_write(w, n); };
        } else if (kind < 87) {
            n = (uint16_t)(1 + pick(12));
            op = "kesto flush", shape.answer = 25u * n;
            run = [&, n](std::string &w) { return kesto_flush(w, n); };
        } else if (kind < 91) {
            const bool cnx_first = pick(2) == 0;
            op = cnx_first ? "shared flush, concentrator first" : "shared flush, kesto first";
            shape.answer = 250;
            run = [&, cnx_first](std::string &w) { return shared_flush(w, cnx_first); };
        } else if (kind < 96) {
            n = (uint16_t)(pick(2) ? 3 : 1 + pick(60));
            op = "drenn read", shape.answer = n + 7u;
            run = [&, n](std::string &w) { return drenn_read(w, n); };
        } else {
            n = (uint16_t)(1 + pick(40));
            op = "drenn write", shape.answer = n + 7u;
            run = [&, n](std::string &w) { return drenn_write(w, n); };
        }

        /* A fault for this call: on its own request, on the PING that
         * resynchronises an out-of-step link first, or a port that stops
         * taking the request part-way (the waits kept few). */
        std::string fault = "none";
        bool hang_up = false;
        long room = -1;
        if (pick(5) == 0) {
            const bool on_ping = mcu_link_out_of_step() != 0 && pick(3) == 0;
            const size_t answer = on_ping ? MCU_PING_PAYLOAD_SIZE : shape.answer;
            const FaultDraw &f = table[pick((uint32_t)table.size())];
            const bool waits = on_ping ? f.costly_on_ping : f.costly;
            const bool copies =
                f.kind == VBOARD_FAULT_DUPLICATE || f.kind == VBOARD_FAULT_STALE || f.kind == VBOARD_FAULT_STALE_FIRST;
            const bool fits = !copies || (answer < kCopyFits && last_answer < kCopyFits);
            const bool meets = !f.spi_only || (shape.request == REQ_MULTIPLE_SPI && !on_ping);
            if (cuttable && !on_ping && pick(10) == 0) {
                room = pick(3) == 0 ? (long)pick(MCU_HEADER_SIZE) : (long)pick((uint32_t)shape.answer);
                fault = "port full after " + std::to_string(room) + " bytes";
            } else if (fits && meets && (!waits || pick(60) == 0)) {
                vboard_fault(f.kind, on_ping ? REQ_PING : shape.request, 0, 1, f.param(rng, answer));
                fault = std::string(f.name) + (on_ping ? " (on the PING)" : "");
                hang_up = f.kind == VBOARD_FAULT_HANGUP;
                waited += waits;
            }
        }
        if (fault != "none") {
            injected++;
            last_fault = fault;
            last_fault_call = call;
        }

        printed_now.clear();
        std::string wrong;
        if (room >= 0) {
            full_port_arm(*static_cast<int *>(cnx_com_target()), room);
            cuts++, waited++;
        }
        const int ret = run(wrong);
        full_port_disarm();
        last_answer = shape.answer;
        if (after_failure && fault == "none")
            nexts++; /* a healthy call after a failure, judged as every call */
        after_failure = ret != 0;

        if (ret == 0 && !wrong.empty()) {
            Wrong w{call, op, fault, wrong, {}};
            if (fault == "none" && last_fault_call >= 0)
                w.fault = "none; " + std::to_string(call - last_fault_call) + " calls before, " + last_fault;
            for (const auto &[level, line] : printed_now)
                w.lines.push_back(line);
            wrongs.push_back(w);
        }
        if (ret != 0) {
            failed++;
            const bool loud = std::any_of(printed_now.begin(), printed_now.end(),
                                          [](const auto &l) { return l.first == MELVO_LOG_ERROR; });
            EXPECT_TRUE(loud) << "seed " << seed << ", call " << call << " (" << op << ", fault " << fault
                              << "): failed without an ERROR line";
            if (fault == "none" && ++healthy_failures > 3) {
                ADD_FAILURE() << "seed " << seed << ", call " << call << " (" << op
                              << "): the link does not come back after " << last_fault;
                break;
            }
        } else {
            healthy_failures = 0;
        }
        if (fault != "none")
            healthy_failures = 0;

        /* A hang-up shows at the board once the MCU has sent what it would;
         * the links are opened again on the fresh port. */
        int plugged = vboard_replug();
        for (int i = 0; hang_up && plugged == 0 && i < 500; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            plugged = vboard_replug();
        }
        ASSERT_GE(plugged, 0) << "seed " << seed << ": no fresh port after a hang-up";
        if (plugged == 1) {
            hang_ups++;
            reopen_after_hang_up();
            if (HasFatalFailure())
                return;
        }
        /* The logs stay short on a long run. */
        if (call % 64 == 0) {
            vdrenn_clear();
            vkesto_clear_log();
        }
    }

    printf("link oracle: %ld calls (%ld after a failure), %zu wrong successes, %ld failed; %ld faults (%ld waited out, "
           "%ld cut requests), %ld hang-ups; seed %ld\n",
           calls, nexts, wrongs.size(), failed, injected, waited, cuts, hang_ups, seed);
    for (size_t i = 0; i < wrongs.size() && i < 10; i++) {
        const Wrong &w = wrongs[i];
        std::string lines;
        for (const auto &l : w.lines)
            lines += "\n    " + l;
        ADD_FAILURE() << "seed " << seed << ", call " << w.call << " (" << w.op << ", fault " << w.fault
                      << ") returned 0: " << w.what << lines;
    }
    EXPECT_EQ(wrongs.size(), 0u) << "wrong successes in " << calls << " calls, seed " << seed;
}

} // namespace
