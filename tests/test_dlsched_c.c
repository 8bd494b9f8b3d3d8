/* A C program links the queue with only its own time on air and the thread
 * library: no libmelvo, no C++ runtime. */
#include <stdio.h>
#include <string.h>

#include "dlsched.h"

uint32_t cnx_time_on_air(const cnx_tx_packet *packet)
{
    return packet->size; /* one millisecond a byte, for this check */
}

static jit_queue queue;

/* Read at run time, so that the comparison below is made on the type as C
 * gives it and not folded away. */
static volatile int minus_one = -1;

int main(void)
{
    /* The results are signed 32-bit values in C as in C++: a caller's "below
     * zero" test holds, and the record layout of either side agrees. */
    jit_result negative = (jit_result)minus_one;
    if (!(negative < 0) || sizeof(jit_result) != 4 || sizeof(jit_packet_type) != 4) {
        fprintf(stderr, "jit_result is not a signed 32-bit value in C\n");
        return 1;
    }
    const uint32_t now = 1000000;
    cnx_tx_packet p;
    memset(&p, 0, sizeof(p));
    p.count_us = now + 100000;
    p.size = 40;

    jit_queue_init(&queue);
    if (jit_enqueue(&queue, now, &p, JIT_TYPE_TIMED) != JIT_OK ||
        queue.nodes[0].post_delay != 40000) {
        fprintf(stderr, "enqueue failed\n");
        return 1;
    }
    /* Out of range in C is just an int: refused. */
    if (jit_enqueue(&queue, now, &p, (jit_packet_type)5) != JIT_INVALID_PARAMETER) {
        fprintf(stderr, "type 5 admitted\n");
        return 1;
    }
    int index = -1;
    jit_packet_type type = JIT_TYPE_BEACON;
    if (jit_peek(&queue, now + 70000, &index) != JIT_OK || index != 0 ||
        jit_dequeue(&queue, (uint32_t)index, &p, &type) != JIT_OK || type != JIT_TYPE_TIMED ||
        !jit_queue_is_empty(&queue)) {
        fprintf(stderr, "peek or dequeue failed\n");
        return 1;
    }
    return 0;
}
