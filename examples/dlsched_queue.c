/*
 * Queues downlinks in the just-in-time queue and takes out the one that is
 * due, as a forwarding program does between the network and the radio.
 * Times are values of the concentrator's microsecond counter; here the
 * program makes them up, starting at 1 s.
 *
 *     dlsched_queue
 *
 * Built against the queue (libdlsched) and libmelvo, whose cnx_time_on_air
 * gives each downlink its time on air: the queue leaves that function to
 * the program, so both are linked, the queue first:
 *
 *     cc dlsched_queue.c $(pkg-config --cflags --libs dlsched melvo) -o dlsched_queue
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <dlsched.h>

static jit_queue queue;

/* A 20-byte downlink at spreading factor 9, 125 kHz, coding rate 4/5. */
static cnx_tx_packet downlink(uint32_t count_us)
{
    cnx_tx_packet p;
    memset(&p, 0, sizeof p);
    p.count_us = count_us;
    p.bandwidth = 4;
    p.datarate = 9;
    p.coderate = 1;
    p.preamble = 8;
    p.size = 20;
    return p;
}

static void offer(uint32_t now, uint32_t count_us, jit_packet_type type, const char *what)
{
    cnx_tx_packet p = downlink(count_us);
    jit_result r = jit_enqueue(&queue, now, &p, type);
    printf("dlsched_queue: %s at %u: %s (result %d)\n", what, (unsigned)p.count_us,
           r == JIT_OK ? "queued" : "refused", (int)r);
}

int main(void)
{
    const uint32_t now = 1000000;
    cnx_tx_packet sent;
    jit_packet_type type;
    int index = -1;

    jit_queue_init(&queue);
    offer(now, now + 500000, JIT_TYPE_TIMED, "timed downlink");
    offer(now, now + 900000, JIT_TYPE_TIMED, "timed downlink");
    /* Overlaps the first one on the air: refused, the queue unchanged. */
    offer(now, now + 510000, JIT_TYPE_TIMED, "timed downlink");
    /* Too late: the radio could not be made ready before its time. */
    offer(now, now + 20000, JIT_TYPE_TIMED, "timed downlink");
    /* The queue chooses the time and writes it into the record. */
    offer(now, 0, JIT_TYPE_IMMEDIATE, "immediate downlink");
    printf("dlsched_queue: %u downlinks queued\n", (unsigned)queue.packet_count);

    /* The sending side: every 10 ms, the downlink due next, if any, is taken
     * out and would go to the radio. */
    for (uint32_t t = now; t <= now + 1000000 && !jit_queue_is_empty(&queue); t += 10000) {
        if (jit_peek(&queue, t, &index) != JIT_OK)
            return 1;
        if (index < 0)
            continue;
        if (jit_dequeue(&queue, (uint32_t)index, &sent, &type) != JIT_OK)
            return 1;
        printf("dlsched_queue: at %u: downlink of type %d for %u taken out, %u left\n", (unsigned)t, (int)type,
               (unsigned)sent.count_us, (unsigned)queue.packet_count);
    }
    return 0;
}
