/*
 * dlsched: the just-in-time downlink queue.
 *
 * The queue records belong to the forwarding program; the module's only
 * state is the lock that guards all of them.
 */
#include "dlsched.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A downlink keys the radio up this long before its send time. */
#define TX_PRE_DELAY 41500u
/* A beacon's guard: the radio is kept free around it for its whole slot. */
#define BEACON_PRE_DELAY 3041500u
#define BEACON_POST_DELAY 2120000u
/* What a timed or immediate downlink keeps clear ahead of a beacon. */
#define BEACON_PRE_DELAY_LENIENT 1500u
/* Two occupations must stay more than this far apart. */
#define TX_MARGIN 1000u

/* Closer than this, a downlink cannot reach the board in time. */
#define TX_LATE_MAX 42500u
/* Further ahead than this, a timed downlink's timestamp is taken as wrong. */
#define TX_ADVANCE_MAX 512000000u
/* jit_peek: a downlink this far ahead or further is stale. */
#define TX_WAIT_MAX 511999999u
/* jit_peek: a downlink this close is due. */
#define TX_DUE_MAX 39999u

/* An immediate downlink is first tried this far ahead... */
#define IMMEDIATE_START 80000u
/* ... then this long after the end of a queued downlink. */
#define IMMEDIATE_GAP 82500u

#define TOA_MS_TO_US 1000u

/* Admission and listing lines lead with the source file, the line and the
 * function that prints. AT goes on the line of the printf itself, so that
 * the number named is the line where the printing statement begins. */
#define LEAD "%s:%d:%s(): "
#define AT __FILE__, __LINE__, __func__
#define MSG_INVALID_TYPE LEAD "ERROR: Packet REJECTED, invalid packet type (type=%u)\n"
#define MSG_FULL LEAD "ERROR: cannot enqueue packet, JIT queue is full\n"
#define MSG_TOO_LATE                                                                           \
    LEAD "ERROR: Packet REJECTED, already too late to send it (current=%u, packet=%u, type=%d)\n"
#define MSG_TOO_FAR                                                                            \
    LEAD "ERROR: Packet REJECTED, timestamp seems wrong, too much in advance (current=%u, "   \
         "packet=%u, type=%d)\n"
#define MSG_PACKET_COLLISION                                                                   \
    LEAD "ERROR: Packet (type=%d) REJECTED, collision with packet already programmed at %u "  \
         "(%u)\n"
#define MSG_BEACON_COLLISION                                                                   \
    LEAD "ERROR: Packet (type=%d) REJECTED, collision with beacon already programmed at %u "  \
         "(%u)\n"

static pthread_mutex_t mx_jit_queue = PTHREAD_MUTEX_INITIALIZER;

/* ---------------------------------------------------------------- lines */

static pthread_mutex_t mx_sink = PTHREAD_MUTEX_INITIALIZER;
static jit_log_sink sink_fn = NULL;
static void *sink_context = NULL;

void jit_log_set_sink(jit_log_sink sink, void *context)
{
    pthread_mutex_lock(&mx_sink);
    sink_fn = sink;
    sink_context = sink ? context : NULL;
    pthread_mutex_unlock(&mx_sink);
}

/* The level of a line, from its first word after the "FILE:LINE:FUNC(): "
 * lead-in the admission and listing lines carry. */
static int line_level(const char *line)
{
    const char *lead = strstr(line, "(): ");
    if (lead != NULL && memchr(line, ' ', (size_t)(lead - line)) == NULL)
        line = lead + 4;
    if (strncmp(line, "ERROR", 5) == 0)
        return 3;
    if (strncmp(line, "WARNING", 7) == 0)
        return 2;
    if (strncmp(line, "DEBUG", 5) == 0)
        return 0;
    return 1;
}

/* The queue's printf: standard output, or the sink a line at a time. */
__attribute__((format(printf, 1, 2))) static int jit_printf(const char *format, ...)
{
    pthread_mutex_lock(&mx_sink);
    jit_log_sink fn = sink_fn;
    void *context = sink_context;
    pthread_mutex_unlock(&mx_sink);

    va_list args;
    va_start(args, format);
    int n;
    if (fn == NULL) {
        n = vprintf(format, args);
    } else {
        char text[1024];
        n = vsnprintf(text, sizeof text, format, args);
        for (char *line = text; n >= 0 && *line != '\0';) {
            char *end = strchr(line, '\n');
            if (end != NULL)
                *end = '\0';
            fn(line_level(line), line, context);
            if (end == NULL)
                break;
            line = end + 1;
        }
    }
    va_end(args);
    return n;
}

static void lock(void)
{
    pthread_mutex_lock(&mx_jit_queue);
}

static void unlock(void)
{
    pthread_mutex_unlock(&mx_jit_queue);
}

void jit_queue_init(jit_queue *queue)
{
    if (queue == NULL) {
        return;
    }
    lock();
    memset(queue, 0, sizeof(*queue));
    unlock();
}

/* No queue at all reads as full and empty at once, so that a caller that
 * asks first neither stores into it nor takes from it. A count above the
 * slots (written behind the queue's back) is full too: jit_enqueue refuses
 * it as full. */
bool jit_queue_is_full(const jit_queue *queue)
{
    if (queue == NULL) {
        return true;
    }
    lock();
    uint8_t count = queue->packet_count;
    unlock();
    return count >= JIT_QUEUE_MAX;
}

bool jit_queue_is_empty(const jit_queue *queue)
{
    if (queue == NULL) {
        return true;
    }
    lock();
    uint8_t count = queue->packet_count;
    unlock();
    return count == 0;
}

int compare(const void *a, const void *b, void *counter)
{
    if (a == NULL || b == NULL) {
        return 0;
    }
    uint32_t ta = ((const jit_node *)a)->packet.count_us;
    uint32_t tb = ((const jit_node *)b)->packet.count_us;
    if ((int32_t)ta > (int32_t)tb && counter != NULL) {
        (*(int32_t *)counter)++;
    }
    return (int32_t)(ta - tb);
}

void jit_sort_queue(jit_queue *queue)
{
    /* A count above the slots has no order to restore within them. */
    if (queue == NULL || queue->packet_count == 0 || queue->packet_count > JIT_QUEUE_MAX) {
        return;
    }
    int32_t counter = 0;
    qsort_r(queue->nodes, queue->packet_count, sizeof(jit_node), compare, &counter);
}

/* Fills slot index with the last occupied node, clears the slot so vacated
 * and re-sorts. packet_count has already been decreased. */
static void fill_slot(jit_queue *queue, uint32_t index)
{
    uint32_t last = queue->packet_count;
    if (index != last) {
        queue->nodes[index] = queue->nodes[last];
    }
    memset(&queue->nodes[last], 0, sizeof(jit_node));
    jit_sort_queue(queue);
}

jit_result jit_dequeue(jit_queue *queue, uint32_t index, cnx_tx_packet *packet,
                       jit_packet_type *type)
{
    if (queue == NULL || packet == NULL || type == NULL || index > JIT_QUEUE_MAX - 1) {
        jit_printf("ERROR: invalid parameter\n");
        return JIT_INVALID_PARAMETER;
    }

    /* Test and change in one hold, so that several removing threads can
     * never take the same node or count down an empty slot. */
    lock();
    if (queue->packet_count == 0) {
        unlock();
        jit_printf("ERROR: cannot dequeue packet, JIT queue is empty\n");
        return JIT_QUEUE_EMPTY;
    }
    /* A count above the slots was not written by the queue: taking a node
     * out would move one from beyond them. */
    if (index >= queue->packet_count || queue->packet_count > JIT_QUEUE_MAX) {
        unlock();
        jit_printf("ERROR: invalid parameter\n");
        return JIT_INVALID_PARAMETER;
    }

    *packet = queue->nodes[index].packet;
    queue->packet_count--;
    *type = queue->nodes[index].type;
    if (*type == JIT_TYPE_BEACON) {
        queue->beacon_count--;
    }
    fill_slot(queue, index);
    unlock();
    return JIT_OK;
}

void jit_print_queue(const jit_queue *queue, bool all_slots, bool verbose)
{
    if (queue == NULL) {
        return;
    }
    lock();
    int count = queue->packet_count;
    unlock();

    if (count == 0) {
        if (verbose) {
            jit_printf(LEAD "INFO: [jit] queue is empty\n", AT);
        }
        return;
    }

    lock();
    if (verbose) {
        jit_printf(LEAD "INFO: [jit] queue contains %d packets:\n", AT, queue->packet_count);
        jit_printf(LEAD "INFO: [jit] queue contains %d beacons:\n", AT, queue->beacon_count);
    }
    /* Never list beyond the slots, whatever the count says. */
    int listed = (all_slots || queue->packet_count > JIT_QUEUE_MAX) ? JIT_QUEUE_MAX
                                                                     : queue->packet_count;
    for (int i = 0; i < listed; i++) {
        if (verbose) {
            jit_printf(LEAD " - node[%d]: count_us=%u - type=%d\n", AT, i,
                   queue->nodes[i].packet.count_us, (int)queue->nodes[i].type);
        }
    }
    unlock();
}

/* The overlap rule. The queue's own scans use this copy, which the compiler
 * can inline: the public one may be interposed and is reached through the PLT. */
static inline bool collides(uint32_t time1, uint32_t pre1, uint32_t post1, uint32_t time2,
                            uint32_t pre2, uint32_t post2)
{
    return time1 - time2 <= pre1 + post2 + TX_MARGIN || time2 - time1 <= post1 + pre2 + TX_MARGIN;
}

int jit_collision_test(uint32_t time1, uint32_t pre1, uint32_t post1, uint32_t time2,
                       uint32_t pre2, uint32_t post2)
{
    return collides(time1, pre1, post1, time2, pre2, post2) ? 1 : 0;
}

static bool collides_with_any(const jit_queue *queue, uint32_t time, uint32_t pre, uint32_t post)
{
    for (int i = 0; i < queue->packet_count; i++) {
        const jit_node *node = &queue->nodes[i];
        if (collides(time, pre, post, node->packet.count_us, node->pre_delay, node->post_delay)) {
            return true;
        }
    }
    return false;
}

/* First free time for an immediate downlink: just after the current time when
 * that is clear of every queued occupation, else just after the end of the
 * first queued occupation whose successor leaves room. */
static uint32_t find_immediate_time(const jit_queue *queue, uint32_t current_time,
                                    uint32_t post)
{
    uint32_t time = current_time + IMMEDIATE_START;
    if (queue->packet_count == 0 || !collides_with_any(queue, time, TX_PRE_DELAY, post)) {
        return time;
    }
    for (int j = 0; j < queue->packet_count; j++) {
        const jit_node *node = &queue->nodes[j];
        time = node->packet.count_us + node->post_delay + IMMEDIATE_GAP;
        if (j == queue->packet_count - 1) {
            break;
        }
        const jit_node *next = &queue->nodes[j + 1];
        if (!collides(time, TX_PRE_DELAY, post, next->packet.count_us, next->pre_delay,
                      next->post_delay)) {
            break;
        }
    }
    return time;
}

jit_result jit_enqueue(jit_queue *queue, uint32_t current_time, cnx_tx_packet *packet,
                       jit_packet_type type)
{
    if (queue == NULL || packet == NULL) {
        jit_printf(LEAD "ERROR: invalid parameter\n", AT);
        return JIT_INVALID_PARAMETER;
    }
    if ((uint32_t)type > JIT_TYPE_BEACON) {
        jit_printf(MSG_INVALID_TYPE, AT, (unsigned)type);
        return JIT_INVALID_PARAMETER;
    }

    lock();
    bool full = queue->packet_count >= JIT_QUEUE_MAX;
    unlock();
    if (full) {
        jit_printf(MSG_FULL, AT);
        return JIT_QUEUE_FULL;
    }

    /* The time on air comes from the forwarder's packet code: called with the
     * lock free, on the record as the caller gave it. */
    uint32_t pre_delay;
    uint32_t post_delay;
    if (type == JIT_TYPE_BEACON) {
        pre_delay = BEACON_PRE_DELAY;
        post_delay = BEACON_POST_DELAY;
    } else {
        pre_delay = TX_PRE_DELAY;
        post_delay = cnx_time_on_air(packet) * TOA_MS_TO_US;
    }

    lock();
    /* Another admitting thread may have filled the queue meanwhile. */
    if (queue->packet_count >= JIT_QUEUE_MAX) {
        unlock();
        jit_printf(MSG_FULL, AT);
        return JIT_QUEUE_FULL;
    }

    uint32_t time;
    if (type == JIT_TYPE_IMMEDIATE) {
        packet->send_mode = 1;
        time = find_immediate_time(queue, current_time, post_delay);
        packet->count_us = time;
        uint32_t ahead = time - current_time;
        /* A gap after a stale node can lie in the past or beyond the horizon:
         * jit_peek would drop such a downlink unsent, so refuse it here. */
        if (ahead <= TX_LATE_MAX || (int32_t)ahead < 0) {
            unlock();
            jit_printf(MSG_TOO_LATE, AT, current_time, time, (int)type);
            return JIT_REJECT_LATE;
        }
        if (ahead >= TX_ADVANCE_MAX) {
            unlock();
            jit_printf(MSG_TOO_FAR, AT, current_time, time, (int)type);
            return JIT_REJECT_ADVANCE;
        }
    } else {
        time = packet->count_us;
        uint32_t ahead = time - current_time;
        if (ahead <= TX_LATE_MAX) {
            unlock();
            jit_printf(MSG_TOO_LATE, AT, current_time, time, (int)type);
            return JIT_REJECT_LATE;
        }
        if ((type == JIT_TYPE_TIMED || type == JIT_TYPE_GUARDED) && ahead > TX_ADVANCE_MAX) {
            unlock();
            jit_printf(MSG_TOO_FAR, AT, current_time, time, (int)type);
            return JIT_REJECT_ADVANCE;
        }
    }

    for (int i = 0; i < queue->packet_count; i++) {
        const jit_node *node = &queue->nodes[i];
        uint32_t node_pre = node->pre_delay;
        if ((type == JIT_TYPE_TIMED || type == JIT_TYPE_IMMEDIATE) &&
            node->type == JIT_TYPE_BEACON) {
            node_pre = BEACON_PRE_DELAY_LENIENT;
        }
        if (!collides(time, pre_delay, post_delay, node->packet.count_us, node_pre,
                      node->post_delay)) {
            continue;
        }
        /* Read the node before letting go of the lock: the other thread may
         * move it the moment the lock is free. */
        uint32_t queued_time = node->packet.count_us;
        jit_packet_type queued_type = node->type;
        unlock();
        switch (queued_type) {
        case JIT_TYPE_TIMED:
        case JIT_TYPE_GUARDED:
        case JIT_TYPE_IMMEDIATE:
            jit_printf(MSG_PACKET_COLLISION, AT, (int)type, queued_time, time);
            return JIT_REJECT_PACKET_COLLISION;
        case JIT_TYPE_BEACON:
            if (type != JIT_TYPE_BEACON) {
                jit_printf(MSG_BEACON_COLLISION, AT, (int)type, queued_time, time);
            }
            return JIT_REJECT_BEACON_COLLISION;
        default:
            /* Only a record written behind the queue's back gets here: the
             * queue itself stores none but the four types. */
            jit_printf("ERROR: Unknown packet type, should not occur, BUG?\n");
            return JIT_INVALID_PARAMETER;
        }
    }

    jit_node *slot = &queue->nodes[queue->packet_count];
    slot->packet = *packet;
    slot->type = type;
    slot->pre_delay = pre_delay;
    slot->post_delay = post_delay;
    if (type == JIT_TYPE_BEACON) {
        queue->beacon_count++;
    }
    queue->packet_count++;
    jit_sort_queue(queue);
    unlock();
    return JIT_OK;
}

jit_result jit_peek(jit_queue *queue, uint32_t current_time, int *index)
{
    if (queue == NULL || index == NULL) {
        jit_printf("ERROR: invalid parameter\n");
        return JIT_INVALID_PARAMETER;
    }

    lock();
    if (queue->packet_count == 0) {
        unlock();
        return JIT_QUEUE_EMPTY;
    }
    /* The scan must stay within the slots. */
    if (queue->packet_count > JIT_QUEUE_MAX) {
        unlock();
        jit_printf("ERROR: invalid parameter\n");
        return JIT_INVALID_PARAMETER;
    }

    int chosen;
    uint32_t chosen_ahead;
restart:
    /* A drop moves nodes and re-sorts: choose afresh on every pass, so that
     * the slot named is the one that now holds the chosen downlink. */
    chosen = -1;
    chosen_ahead = 0;
    for (int i = 0; i < queue->packet_count; i++) {
        jit_node *node = &queue->nodes[i];
        uint32_t ahead = node->packet.count_us - current_time;
        if (ahead <= TX_WAIT_MAX) {
            if (chosen < 0 || ahead < chosen_ahead) {
                chosen = i;
                chosen_ahead = ahead;
            }
            continue;
        }
        queue->packet_count--;
        if (node->type == JIT_TYPE_BEACON) {
            queue->beacon_count--;
            jit_printf("WARNING: --- Beacon dropped (current_time=%u, packet_time=%u) ---\n",
                   current_time, node->packet.count_us);
        } else {
            jit_printf("WARNING: --- Packet dropped (current_time=%u, packet_time=%u) ---\n",
                   current_time, node->packet.count_us);
        }
        fill_slot(queue, (uint32_t)i);
        goto restart;
    }

    *index = (chosen >= 0 && chosen_ahead <= TX_DUE_MAX) ? chosen : -1;
    unlock();
    return JIT_OK;
}
