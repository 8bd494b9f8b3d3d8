/*
 * The kesto suites' fixture: the virtual board with the virtual kesto on
 * both of its roads (the MCU's device selector 1, and its own spidev node
 * /dev/spidev0.1), and what crossed the tty or the node, read back as kesto
 * frames.
 */
#ifndef MELVO_TESTS_KESTO_FIXTURE_H
#define MELVO_TESTS_KESTO_FIXTURE_H

#include "board_fixture.h"
#include "vkesto.h"

#include "kesto_com.h"
#include "melvo_com.h"
#include "melvo_kesto.h"
#include "melvo_mcu.h"

#include <string>
#include <vector>

namespace melvo_test {

enum class road { usb, spi };

inline const char *const kKestoNode = "/dev/spidev0.1";

inline void PrintTo(road r, std::ostream *os)
{
    *os << (r == road::usb ? "usb" : "spi");
}

inline std::string road_name(const ::testing::TestParamInfo<road> &info)
{
    return info.param == road::usb ? "Usb" : "Spi";
}

/* One kesto transfer record of an MCU request, as it crossed the tty. */
struct usb_record {
    size_t exchange; /* index of the request among those received */
    uint8_t id;
    bytes frame;     /* opcode and parameter bytes */
};

/* The kesto records of every REQ_MULTIPLE_SPI request received. Records for
 * the concentrator (device 0) are skipped but counted in `others`. */
inline std::vector<usb_record> kesto_records(size_t *others = nullptr)
{
    std::vector<usb_record> out;
    const auto reqs = board_requests();
    for (size_t r = 0; r < reqs.size(); r++) {
        const bytes &q = reqs[r];
        if (q.size() < 4 || q[3] != REQ_MULTIPLE_SPI)
            continue;
        size_t pos = 4;
        while (pos + 5 <= q.size()) {
            if (q[pos + 1] == SPI_RECORD_RMW) {
                if (others)
                    (*others)++;
                pos += 6;
                continue;
            }
            const size_t n = (static_cast<size_t>(q[pos + 3]) << 8) | q[pos + 4];
            if (q[pos + 2] == 1)
                out.push_back({r, q[pos], bytes(q.begin() + static_cast<long>(pos + 5),
                                                q.begin() + static_cast<long>(std::min(q.size(), pos + 5 + n)))});
            else if (others)
                (*others)++;
            pos += 5 + n;
        }
    }
    return out;
}

/* The transfers on the kesto's spidev node. */
inline std::vector<vboard_spi_transfer> kesto_transfers()
{
    std::vector<vboard_spi_transfer> out;
    for (const auto &t : board_spi())
        if (std::string(t.path) == kKestoNode)
            out.push_back(t);
    return out;
}

class KestoBoard : public BoardTest {
protected:
    void TearDown() override
    {
        (void)printed([] {
            kesto_com_close();
            if (cnx_com_target() != nullptr)
                cnx_com_close();
        });
        BoardTest::TearDown();
    }
    void start_kesto()
    {
        start_board();
        vkesto_config kc;
        vkesto_config_default(&kc);
        kc.scan_us_per_sample = 0;
        ASSERT_EQ(vkesto_attach(&kc, kKestoNode), 0);
    }
    /* Opens the concentrator link over USB, quietly. */
    void open_concentrator()
    {
        (void)printed([] { ASSERT_EQ(cnx_com_open(1, "/dev/ttyACM0"), 0); });
    }
    /* Board and kesto, the kesto link open on `r`; the logs then emptied. */
    void connect(road r)
    {
        road_ = r;
        start_kesto();
        if (r == road::usb) {
            open_concentrator();
            EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_open(1, nullptr), 0); }), lines{});
        } else {
            EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_open(0, kKestoNode), 0); }), lines{});
        }
        clear_logs();
    }
    void clear_logs()
    {
        vboard_clear_log();
        vkesto_clear_log();
    }
    /* The frames that crossed the road in use, in order: whole over USB, the
     * first 64 bytes (what the board records) over SPI. */
    std::vector<bytes> frames() const
    {
        std::vector<bytes> out;
        if (road_ == road::usb) {
            for (const auto &rec : kesto_records())
                out.push_back(rec.frame);
        } else {
            for (const auto &t : kesto_transfers())
                out.emplace_back(t.tx, t.tx + std::min<size_t>(t.len, sizeof t.tx));
        }
        return out;
    }
    /* How many exchanges (USB) or transfers (SPI) the road carried. */
    size_t exchanges() const
    {
        return road_ == road::usb ? vboard_request_count() : kesto_transfers().size();
    }

    road road_ = road::usb;
};

/* A frame as the board records it: at most its first 64 bytes over SPI. */
inline bytes recorded(road r, bytes frame)
{
    if (r == road::spi && frame.size() > 64)
        frame.resize(64);
    return frame;
}

/* What the MCU layer prints when the MCU reports a failed kesto record. */
inline lines mcu_record_failed(unsigned id)
{
    return {"ERROR: decode_ack_spi_bulk: SPI request " + std::to_string(id) + " failed with 1 - SPI_STATUS_FAIL",
            "ERROR: invalid REQ_MULTIPLE_SPI ack"};
}

/* The lines a failed transfer prints below the driver: the MCU layer's over
 * USB, none over SPI. */
inline lines transport_failed(road r, unsigned id = 0)
{
    return r == road::usb ? mcu_record_failed(id) : lines{};
}

inline lines concat(lines a, const lines &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace melvo_test

#endif /* MELVO_TESTS_KESTO_FIXTURE_H */
