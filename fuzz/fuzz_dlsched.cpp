// The downlink queue under an arbitrary sequence of enqueue, peek and
// dequeue, with arbitrary times, types and modulations (hence times on air).
// After every step the queue's record must hold:
// - at most 32 nodes, the beacon count matching the beacons among them, and
//   every slot after the occupied ones all zero;
// - the occupied nodes in wrap-around order of their send times;
// - a refused enqueue, and a refused or failed dequeue, leave the record as
//   it was; an accepted one adds or removes exactly one node;
// - peek only drops nodes (the rest keep their order) and names a due
//   occupied slot or none.
#include "dlsched.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>

namespace {

uint32_t now_seen;

// Stops the run; MELVO_FUZZ_VERBOSE shows the queue first.
[[noreturn]] void fail(const char *why, const jit_queue &q)
{
    if (getenv("MELVO_FUZZ_VERBOSE")) {
        fprintf(stderr, "%s at counter %u; %u nodes (%u beacons):\n", why, now_seen, q.packet_count, q.beacon_count);
        for (unsigned i = 0; i < q.packet_count && i < JIT_QUEUE_MAX; i++)
            fprintf(stderr, "  %u: type %u count_us %u pre %u post %u\n", i, (unsigned)q.nodes[i].type,
                    q.nodes[i].packet.count_us, q.nodes[i].pre_delay, q.nodes[i].post_delay);
    }
    __builtin_trap();
}

struct Input {
    const uint8_t *p;
    size_t n;
    bool empty() const { return n == 0; }
    uint8_t byte()
    {
        if (n == 0)
            return 0;
        n--;
        return *p++;
    }
    uint16_t u16() { return (uint16_t)(byte() | (byte() << 8)); }
    uint32_t u32() { return (uint32_t)u16() | ((uint32_t)u16() << 16); }
};

void check_record(const jit_queue &q)
{
    if (q.packet_count > JIT_QUEUE_MAX || q.beacon_count > q.packet_count)
        fail("counts", q);
    unsigned beacons = 0;
    for (unsigned i = 0; i < q.packet_count; i++)
        beacons += q.nodes[i].type == JIT_TYPE_BEACON;
    if (beacons != q.beacon_count)
        fail("beacon count", q);
    static const jit_node zero{};
    for (unsigned i = q.packet_count; i < JIT_QUEUE_MAX; i++)
        if (memcmp(&q.nodes[i], &zero, sizeof zero) != 0)
            fail("free slot not zero", q);
    // Wrap-around order: no send time lies more than half a turn behind
    // the one before it.
    for (unsigned i = 1; i < q.packet_count; i++)
        if ((int32_t)(q.nodes[i].packet.count_us - q.nodes[i - 1].packet.count_us) < 0)
            fail("order", q);
}

// Whether after is before with some nodes taken out, the rest in order.
bool is_subsequence(const jit_queue &before, const jit_queue &after)
{
    unsigned j = 0;
    for (unsigned i = 0; i < after.packet_count; i++) {
        while (j < before.packet_count && memcmp(&before.nodes[j], &after.nodes[i], sizeof(jit_node)) != 0)
            j++;
        if (j == before.packet_count)
            return false;
        j++;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static jit_queue q, before;
    jit_queue_init(&q);
    Input in{data, size};
    uint32_t now = in.u32();
    uint32_t since_peek = 0;
    for (int steps = 0; !in.empty() && steps < 256; steps++) {
        const uint8_t op = in.byte();
        // The counter moves forward, by up to 16 s a step, and the forwarder
        // peeks at least every 256 s. (Send times are only ordered within
        // half a turn of the counter, 2147 s: a queue left unpeeked for longer
        // than that minus the 512 s that a downlink may be ahead holds times
        // that no wrap-around order can tell apart.)
        if (op & 0x80) {
            const uint32_t advance = in.u32() >> (8 + in.byte() % 24);
            if (since_peek + advance > (1u << 28)) {
                int index;
                jit_peek(&q, now, &index);
                since_peek = 0;
            }
            now += advance;
            since_peek += advance;
        }
        if (op % 3 == 1)
            since_peek = 0;
        before = q;
        now_seen = now;
        switch (op % 3) {
        case 0: {
            cnx_tx_packet p;
            memset(&p, 0, sizeof p);
            p.count_us = (op & 0x40) ? now + (in.u32() >> (in.byte() % 32)) : in.u32();
            p.bandwidth = (uint8_t)(4 + in.byte() % 4);
            p.datarate = 5 + in.byte() % 9;
            p.coderate = (uint8_t)(1 + in.byte() % 4);
            p.preamble = in.u16();
            p.no_crc = in.byte() & 1;
            p.no_header = in.byte() & 1;
            p.size = in.byte();
            const uint8_t t = in.byte();
            const jit_packet_type type = (jit_packet_type)(t < 200 ? t % 4 : t);
            // Beacons are not held to the 512 s horizon; a forwarder queues
            // them for the next beacon time, well within it. (A beacon more
            // than half a turn from the others has no place in a wrap-around
            // order at all.)
            if (type == JIT_TYPE_BEACON)
                p.count_us = now + (p.count_us - now) % 512000000u;
            const jit_result r = jit_enqueue(&q, now, &p, type);
            if (r == JIT_OK) {
                if (q.packet_count != before.packet_count + 1)
                    fail("admitted, but not one more node", q);
            } else if (memcmp(&q, &before, sizeof q) != 0) {
                fail("refused, yet changed", q);
            }
            break;
        }
        case 1: {
            int index = -2;
            const jit_result r = jit_peek(&q, now, &index);
            if (!is_subsequence(before, q))
                fail("peek did more than drop", q);
            if (r == JIT_OK && (index < -1 || index >= (int)q.packet_count))
                fail("peek named no occupied slot", q);
            if (r != JIT_OK && r != JIT_QUEUE_EMPTY)
                fail("peek result", q);
            break;
        }
        default: {
            const uint32_t index = in.byte() % 40;
            cnx_tx_packet p;
            jit_packet_type type;
            const jit_result r = jit_dequeue(&q, index, &p, &type);
            if (r == JIT_OK) {
                if (q.packet_count + 1 != before.packet_count || !is_subsequence(before, q) ||
                    memcmp(&p, &before.nodes[index].packet, sizeof p) != 0 || type != before.nodes[index].type)
                    fail("dequeue did not take exactly that node", q);
            } else if (memcmp(&q, &before, sizeof q) != 0) {
                fail("failed dequeue changed the queue", q);
            }
            break;
        }
        }
        check_record(q);
    }
    return 0;
}
