// The queue compiled against a forwarder's own downlink record and linked with
// the forwarder's own time on air: it keeps the record whole, finds count_us
// and send_mode wherever they lie, and reserves the forwarder's air time.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "dlsched.h"

static_assert(offsetof(cnx_tx_packet, count_us) != 0, "the forwarder's record is in use");

extern "C" uint32_t cnx_time_on_air(const cnx_tx_packet *packet)
{
    return packet->airtime_ms;
}

namespace {

cnx_tx_packet make(uint32_t count_us, uint32_t airtime_ms, uint64_t tag)
{
    cnx_tx_packet p;
    memset(&p, 0, sizeof(p));
    p.rf_chain = 1;
    p.size = 3;
    p.payload[0] = 0xC1;
    p.payload[63] = 0x7E;
    p.tag = tag;
    p.count_us = count_us;
    p.airtime_ms = airtime_ms;
    return p;
}

TEST(DlschedForwarderRecord, KeepsTheRecordAndItsAirTime)
{
    static jit_queue q;
    jit_queue_init(&q);
    const uint32_t now = 0xFFFFFFFFu - 50000;

    cnx_tx_packet a = make(now + 100000, 50, 0x1111222233334444ull);
    ASSERT_EQ(jit_enqueue(&q, now, &a, JIT_TYPE_TIMED), JIT_OK);
    EXPECT_EQ(q.nodes[0].post_delay, 50000u);

    // Placed after A's air time: + 100000 + 50000 + 82500.
    cnx_tx_packet b = make(1, 30, 0x5555666677778888ull);
    ASSERT_EQ(jit_enqueue(&q, now, &b, JIT_TYPE_IMMEDIATE), JIT_OK);
    EXPECT_EQ(b.count_us, now + 232500);
    EXPECT_EQ(b.send_mode, 1);

    const cnx_tx_packet *order[] = {&a, &b};
    for (const cnx_tx_packet *want : order) {
        int index = -1;
        uint32_t t = want->count_us - 1000;
        ASSERT_EQ(jit_peek(&q, t, &index), JIT_OK);
        ASSERT_EQ(index, 0);
        cnx_tx_packet out;
        jit_packet_type type;
        ASSERT_EQ(jit_dequeue(&q, 0, &out, &type), JIT_OK);
        EXPECT_EQ(memcmp(&out, want, sizeof(out)), 0);
    }
    EXPECT_TRUE(jit_queue_is_empty(&q));
}

} // namespace
