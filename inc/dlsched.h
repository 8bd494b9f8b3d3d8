/*
 * dlsched: the just-in-time downlink queue.
 *
 * A forwarding program stores each accepted downlink here until its send time
 * comes near. The queue refuses downlinks that are too late, too far ahead or
 * that would overlap one already queued, keeps beacons clear of their guard,
 * places immediate downlinks in the first free gap, drops downlinks whose time
 * has passed, and names the one due within the next 40 ms.
 *
 * Times are microsecond values of the concentrator's 32-bit counter; they
 * wrap, and every comparison is made on their difference modulo 2^32.
 *
 * One thread admits (jit_enqueue), another selects and removes (jit_peek, then
 * jit_dequeue); every queue record is guarded by the module's one mutex.
 * The queue calls cnx_time_on_air, which the forwarding program provides.
 */
#ifndef DLSCHED_H
#define DLSCHED_H

#include <stdbool.h>
#include <stdint.h>

/* The include path first: a forwarder that brings its own downlink record
 * puts its melvo_txpkt.h there, and that one must win over the stand-in
 * that sits next to this header. Included as <melvo/dlsched.h> with only the
 * prefix's include directory on the path, the sibling is found beside it. */
#if defined(__has_include)
#if __has_include(<melvo_txpkt.h>)
#include <melvo_txpkt.h>
#else
#include "melvo_txpkt.h"
#endif
#else
#include "melvo_txpkt.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Callers may hand the queue any 32-bit type value and it refuses the bad
 * ones; in C++ a fixed base keeps such values well-defined. */
#ifdef __cplusplus
#define JIT_ENUM_BASE(t) : t
#else
#define JIT_ENUM_BASE(t)
#endif

#define JIT_QUEUE_MAX 32

typedef enum jit_packet_type JIT_ENUM_BASE(uint32_t){
    JIT_TYPE_TIMED = 0,     /* sent at the caller's count_us */
    JIT_TYPE_GUARDED = 1,   /* as TIMED, and clear of a beacon's whole guard */
    JIT_TYPE_IMMEDIATE = 2, /* sent as soon as there is room: the queue sets the time */
    JIT_TYPE_BEACON = 3,
} jit_packet_type;

typedef enum jit_result JIT_ENUM_BASE(int32_t){
    JIT_OK = 0,
    JIT_REJECT_LATE = 1,
    JIT_REJECT_ADVANCE = 2,
    JIT_QUEUE_FULL = 3,
    JIT_QUEUE_EMPTY = 4,
    JIT_REJECT_PACKET_COLLISION = 5,
    JIT_REJECT_BEACON_COLLISION = 6,
    JIT_INVALID_PARAMETER = 10,
#ifndef __cplusplus
    /* Returned by nothing: a C enumeration with no negative value would be
     * unsigned, and a result must compare below 0 as it does in C++, where
     * the base type says so already (and switches stay complete). */
    JIT_RESULT_FORCE_SIGNED = INT32_MIN,
#endif
} jit_result;

typedef struct jit_node {
    cnx_tx_packet packet;
    jit_packet_type type;
    uint32_t pre_delay;  /* radio busy from this long before count_us */
    uint32_t post_delay; /* ... until this long after it */
} jit_node;

/* Owned by the caller. The occupied nodes are the first packet_count slots,
 * in wrap-around order of count_us; every slot after them is all zero. */
typedef struct jit_queue {
    uint8_t packet_count; /* beacons included */
    uint8_t beacon_count;
    jit_node nodes[JIT_QUEUE_MAX];
} jit_queue;

/* Clears the record; does nothing for a null queue. */
void jit_queue_init(jit_queue *queue);
/* Full at 32 nodes (or a count above that, which the queue never writes).
 * A null queue reads as both full and empty, so that a caller who asks first
 * neither enqueues into it nor dequeues from it. */
bool jit_queue_is_full(const jit_queue *queue);
bool jit_queue_is_empty(const jit_queue *queue);

/* Sorts the occupied nodes; the caller holds the module's lock, so this is
 * only for the queue's own operations. Does nothing for a null queue or a
 * count above 32. */
void jit_sort_queue(jit_queue *queue);

/* qsort_r order of two jit_node: count_us of a minus that of b, read as a
 * signed 32-bit value. counter points at an int32_t (or is null). A null
 * node compares equal to anything and counts nothing. */
int compare(const void *a, const void *b, void *counter);

/* Takes the node of slot index out of the queue. JIT_OK, JIT_QUEUE_EMPTY or
 * JIT_INVALID_PARAMETER (null pointer, index above 31 or not occupied, or a
 * count above 32). */
jit_result jit_dequeue(jit_queue *queue, uint32_t index, cnx_tx_packet *packet,
                       jit_packet_type *type);

/* Prints nothing for a null queue, and never lists more than the 32 slots. */
void jit_print_queue(const jit_queue *queue, bool all_slots, bool verbose);

/* Admits a downlink or refuses it; the queue unchanged on refusal. For
 * JIT_TYPE_IMMEDIATE it writes send_mode 1 and the chosen (or tried) time
 * into the caller's record. */
jit_result jit_enqueue(jit_queue *queue, uint32_t current_time, cnx_tx_packet *packet,
                       jit_packet_type type);

/* Drops stale downlinks and stores in index the slot of the downlink due
 * within 40 ms, or -1. JIT_OK, JIT_QUEUE_EMPTY or JIT_INVALID_PARAMETER (a
 * null pointer or a count above 32). */
jit_result jit_peek(jit_queue *queue, uint32_t current_time, int *index);

/* 1 when the two occupations come within 1000 us of each other, else 0. */
int jit_collision_test(uint32_t time1, uint32_t pre1, uint32_t post1, uint32_t time2,
                       uint32_t pre2, uint32_t post2);

#ifdef __cplusplus
}
#endif

#endif /* DLSCHED_H */
