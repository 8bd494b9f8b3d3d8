// The downlink record's time on air: whole milliseconds, rounded up, from the
// vanta time on air of its modulation fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "melvo_aux.h"
#include "melvo_txpkt.h"

namespace {

// Builds downlink records from their modulation fields and compares their time on air in
// milliseconds with fixed values, with the vanta result in microseconds, and with 0 for records
// that are refused. make zeroes the whole record first, so fields it does not set have a known
// value. time_on_air wraps the call under test and returns what it printed, so the tables can
// check number and message together; the sweep calls the function directly.
cnx_tx_packet make(uint8_t bw, uint32_t dr, uint8_t cr, uint16_t pre, bool no_header, bool no_crc,
                   uint16_t size)
{
    cnx_tx_packet p;
    memset(&p, 0, sizeof(p));
    p.bandwidth = bw;
    p.datarate = dr;
    p.coderate = cr;
    p.preamble = pre;
    p.no_header = no_header;
    p.no_crc = no_crc;
    p.size = size;
    return p;
}

// The first flush keeps text still buffered from before out of the capture; the second pushes the
// library's own text into it. The time comes back through ms because the return value is the text.
std::string time_on_air(const cnx_tx_packet &p, uint32_t &ms)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    ms = cnx_time_on_air(&p);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(TxPacket, TimeOnAirRoundsUp)
{
    struct Case {
        const char *name;
        cnx_tx_packet p;
        uint32_t ms;
    };
    // The cases around 2000 us pin the rounding: an exact multiple stays at 2, 2064 us becomes 3.
    // The last one, about 2161222000 us, exceeds a signed 32-bit integer but fits an unsigned one.
    const Case cases[] = {
        {"41216 us", make(4, 7, 1, 8, false, false, 10), 42},
        {"991232 us", make(4, 12, 1, 8, false, false, 10), 992},
        {"1680 us", make(6, 5, 4, 12, true, true, 1), 2},
        {"2000 us exactly", make(6, 5, 1, 17, true, true, 0), 2},
        {"2064 us", make(6, 5, 1, 18, true, true, 0), 3},
        {"largest payload", make(4, 12, 4, 65535, false, false, 255), 2161222},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t ms;
        EXPECT_EQ(time_on_air(c.p, ms), "");
        EXPECT_EQ(ms, c.ms);
    }
}

TEST(TxPacket, TimeOnAirFollowsTheVantaTimeOnAir)
{
    for (uint8_t bw = 4; bw <= 6; bw++) {
        for (uint32_t dr = 5; dr <= 12; dr++) {
            for (uint8_t cr = 1; cr <= 4; cr++) {
                for (uint16_t size : {0, 1, 17, 64, 255}) {
                    for (int flags = 0; flags < 4; flags++) {
                        // Bit 0 of flags drops the header and bit 1 the CRC, so four rounds cover
                        // all combinations.
                        cnx_tx_packet p = make(bw, dr, cr, 8, flags & 1, flags & 2, size);
                        uint32_t us = vanta_packet_time_on_air(bw, dr, cr, 8, flags & 1,
                                                               (flags & 2) ? 1 : 0,
                                                               (uint8_t)size, nullptr, nullptr,
                                                               nullptr);
                        // Without this check a refused combination would pass: 0 us and 0 ms
                        // satisfy both bounds below.
                        ASSERT_GT(us, 0u);
                        uint32_t ms = cnx_time_on_air(&p);
                        // The two bounds together mean rounding up: for 41216 us, 42 ms gives
                        // 42000, which is at least 41216 and below 42216. The ull factor keeps the
                        // product from wrapping at 32 bits.
                        EXPECT_GE(ms * 1000ull, us);
                        EXPECT_LT(ms * 1000ull, us + 1000ull);
                    }
                }
            }
        }
    }
}

TEST(TxPacket, NoTimeForARecordThatCannotBeSent)
{
    struct Case {
        const char *name;
        cnx_tx_packet p;
        const char *out;
    };
    // The size is refused before it is narrowed to the 8 bits that the vanta call takes, where 256
    // would turn into 0. The other rows are refused by the vanta function, whose message is the
    // only one printed.
    const Case cases[] = {
        {"size 256", make(4, 7, 1, 8, false, false, 256),
         "ERROR: cnx_time_on_air: payload size 256 above 255\n"},
        {"size 65535", make(4, 7, 1, 8, false, false, 65535),
         "ERROR: cnx_time_on_air: payload size 65535 above 255\n"},
        {"datarate 13", make(4, 13, 1, 8, false, false, 10),
         "ERROR: wrong datarate - vanta_packet_time_on_air\n"},
        {"bandwidth 7", make(7, 7, 1, 8, false, false, 10),
         "ERROR: wrong bandwidth - vanta_packet_time_on_air\n"},
        {"coding rate 0", make(4, 7, 0, 8, false, false, 10),
         "ERROR: wrong coding rate - vanta_packet_time_on_air\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t ms = 99;
        EXPECT_EQ(time_on_air(c.p, ms), c.out);
        EXPECT_EQ(ms, 0u);
    }
    EXPECT_EQ(cnx_time_on_air(nullptr), 0u);
}

} // namespace
