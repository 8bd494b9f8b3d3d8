/**
 * @file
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

#include "melvo_export.h"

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
/** The fixed 32-bit base of the queue's enumerations in C++; nothing in C. */
#define JIT_ENUM_BASE(t) : t
#else
/** The fixed 32-bit base of the queue's enumerations in C++; nothing in C. */
#define JIT_ENUM_BASE(t)
#endif

/** Downlinks a queue holds, beacons included. */
#define JIT_QUEUE_MAX 32

/** How a downlink's send time is chosen and what it must keep clear of. */
typedef enum jit_packet_type JIT_ENUM_BASE(uint32_t){
    JIT_TYPE_TIMED = 0,     /**< sent at the caller's count_us */
    JIT_TYPE_GUARDED = 1,   /**< as TIMED, and clear of a beacon's whole guard */
    JIT_TYPE_IMMEDIATE = 2, /**< sent as soon as there is room: the queue sets the time */
    JIT_TYPE_BEACON = 3,    /**< a beacon, with its guard of about 3 s before and 2.1 s after */
} jit_packet_type;

/** Result of a queue operation: 0 or a reason, never below 0. */
typedef enum jit_result JIT_ENUM_BASE(int32_t){
    JIT_OK = 0,                       /**< done */
    JIT_REJECT_LATE = 1,              /**< the send time is at most 42.5 ms ahead (an immediate one's also in the past) */
    JIT_REJECT_ADVANCE = 2,           /**< more than 512 s ahead: a timed one's time in the past reads so on the wrapping counter */
    JIT_QUEUE_FULL = 3,               /**< the queue holds #JIT_QUEUE_MAX downlinks */
    JIT_QUEUE_EMPTY = 4,              /**< nothing queued */
    JIT_REJECT_PACKET_COLLISION = 5,  /**< overlaps a queued downlink */
    JIT_REJECT_BEACON_COLLISION = 6,  /**< overlaps a queued beacon's guard */
    JIT_INVALID_PARAMETER = 10,       /**< a null pointer, a bad type or index, or a count above #JIT_QUEUE_MAX */
#ifndef __cplusplus
    /* Returned by nothing: a C enumeration with no negative value would be
     * unsigned, and a result must compare below 0 as it does in C++, where
     * the base type says so already (and switches stay complete). */
    JIT_RESULT_FORCE_SIGNED = INT32_MIN, /**< returned by nothing: keeps the type signed in C */
#endif
} jit_result;

/** One queued downlink and the time the radio is busy around it. */
typedef struct jit_node {
    cnx_tx_packet packet; /**< the downlink as admitted */
    jit_packet_type type; /**< its kind */
    uint32_t pre_delay;  /**< radio busy from this long before count_us */
    uint32_t post_delay; /**< ... until this long after it */
} jit_node;

/* Owned by the caller. The occupied nodes are the first packet_count slots,
 * in wrap-around order of count_us; every slot after them is all zero. */
/** A downlink queue, owned by the caller (one per radio chain). */
typedef struct jit_queue {
    uint8_t packet_count; /**< downlinks queued, beacons included */
    uint8_t beacon_count; /**< beacons queued */
    jit_node nodes[JIT_QUEUE_MAX]; /**< the queued downlinks, then zeroed slots */
} jit_queue;

/* Clears the record; does nothing for a null queue. */
/**
 * Empties a queue: every byte of the record zero.
 *
 * @param queue the queue; null does nothing.
 */
MELVO_API void jit_queue_init(jit_queue *queue);
/* Full at 32 nodes (or a count above that, which the queue never writes).
 * A null queue reads as both full and empty, so that a caller who asks first
 * neither enqueues into it nor dequeues from it. */
/**
 * @param queue the queue, or null.
 * @return true at #JIT_QUEUE_MAX downlinks or more, and for a null queue.
 */
MELVO_API bool jit_queue_is_full(const jit_queue *queue);
/**
 * @param queue the queue, or null.
 * @return true when nothing is queued, and for a null queue.
 */
MELVO_API bool jit_queue_is_empty(const jit_queue *queue);

/* Sorts the occupied nodes; the caller holds the module's lock, so this is
 * only for the queue's own operations. Does nothing for a null queue or a
 * count above 32. */
/**
 * Sorts the occupied nodes by send time, in wrap-around order. For the
 * queue's own operations, which hold the module's lock: a caller never
 * needs it.
 *
 * @param queue the queue; null, empty or with a count above #JIT_QUEUE_MAX
 *              does nothing.
 */
MELVO_API void jit_sort_queue(jit_queue *queue);

/* qsort_r order of two jit_node: count_us of a minus that of b, read as a
 * signed 32-bit value. counter points at an int32_t (or is null). A null
 * node compares equal to anything and counts nothing. */
/**
 * The queue's sort order of two #jit_node, for qsort_r().
 *
 * @param a       the first node, or null.
 * @param b       the second node, or null.
 * @param counter points at an int32_t counted up each time the send time of
 *                @p a, read as a signed value, is above that of @p b; may be
 *                null.
 * @return the send time of @p a minus that of @p b, read as a signed 32-bit
 *         value; 0 (and nothing counted) when a node is null.
 */
MELVO_API int compare(const void *a, const void *b, void *counter);

/* Takes the node of slot index out of the queue. JIT_OK, JIT_QUEUE_EMPTY or
 * JIT_INVALID_PARAMETER (null pointer, index above 31 or not occupied, or a
 * count above 32). */
/**
 * Takes the downlink of slot @p index out of the queue; the last node moves
 * into the slot and the queue is sorted again.
 *
 * @param queue  the queue.
 * @param index  the slot, as jit_peek() named it.
 * @param packet receives the downlink.
 * @param type   receives its kind.
 * @return #JIT_OK; #JIT_QUEUE_EMPTY with "ERROR: cannot dequeue packet, JIT
 *         queue is empty"; #JIT_INVALID_PARAMETER with "ERROR: invalid
 *         parameter" for a null pointer, an index above 31 or not occupied,
 *         or a count above #JIT_QUEUE_MAX. The queue is unchanged on
 *         failure. Between jit_peek() and this call another thread may have
 *         admitted an earlier downlink and moved the slots: check the
 *         count_us of the downlink returned.
 */
MELVO_API jit_result jit_dequeue(jit_queue *queue, uint32_t index, cnx_tx_packet *packet,
                       jit_packet_type *type);

/* Prints nothing for a null queue, and never lists more than the 32 slots. */
/**
 * Lists the queue on standard output: "FILE:LINE:jit_print_queue(): INFO:
 * [jit] queue contains N packets:", the same for beacons, then one " -
 * node[I]: count_us=T - type=K" line per node.
 *
 * @param queue     the queue; null prints nothing.
 * @param all_slots list all #JIT_QUEUE_MAX slots, not only the occupied ones.
 * @param verbose   print at all: without it nothing is printed ("INFO:
 *                  [jit] queue is empty" for an empty queue).
 */
MELVO_API void jit_print_queue(const jit_queue *queue, bool all_slots, bool verbose);

/* Admits a downlink or refuses it; the queue unchanged on refusal. For
 * JIT_TYPE_IMMEDIATE it writes send_mode 1 and the chosen (or tried) time
 * into the caller's record. */
/**
 * Admits a downlink or refuses it.
 *
 * The downlink keeps the radio busy from 41.5 ms before its send time until
 * its time on air after it (cnx_time_on_air(), called without the lock; a
 * beacon keeps its whole guard). It is refused when that comes within 1 ms
 * of a queued downlink's occupation; a timed or immediate downlink needs
 * only 1.5 ms clear ahead of a beacon, a guarded one the beacon's whole
 * guard. An immediate downlink gets the first free time from 80 ms ahead
 * on, or 82.5 ms after the end of a queued one.
 *
 * Each refusal prints one line "FILE:LINE:jit_enqueue(): ERROR: ...": an
 * invalid parameter or packet type, "cannot enqueue packet, JIT queue is
 * full", "Packet REJECTED, already too late to send it (...)", "Packet
 * REJECTED, timestamp seems wrong, too much in advance (...)", "Packet
 * (type=K) REJECTED, collision with packet|beacon already programmed at T
 * (T2)" (no line when a beacon meets a beacon).
 *
 * @param queue        the queue.
 * @param current_time the concentrator's counter now, in microseconds.
 * @param packet       the downlink; its count_us is the send time, except
 *                     for #JIT_TYPE_IMMEDIATE.
 * @param type         its kind, 0 to 3.
 * @return #JIT_OK, or the reason of the refusal; the queue is unchanged on
 *         refusal. For #JIT_TYPE_IMMEDIATE the caller's record gets
 *         send_mode 1 and the chosen (or, when refused, the tried) count_us.
 */
MELVO_API jit_result jit_enqueue(jit_queue *queue, uint32_t current_time, cnx_tx_packet *packet,
                       jit_packet_type type);

/* Drops stale downlinks and stores in index the slot of the downlink due
 * within 40 ms, or -1. JIT_OK, JIT_QUEUE_EMPTY or JIT_INVALID_PARAMETER (a
 * null pointer or a count above 32). */
/**
 * Drops the stale downlinks (512 s or more ahead, which is in the past on
 * the wrapping counter), each with "WARNING: --- Packet dropped
 * (current_time=T, packet_time=P) ---" or "--- Beacon dropped ... ---", and
 * names the one due within the next 40 ms.
 *
 * @param queue        the queue.
 * @param current_time the concentrator's counter now, in microseconds.
 * @param index        receives the slot of the downlink due (pass it to
 *                     jit_dequeue()), or -1 when none is.
 * @return #JIT_OK; #JIT_QUEUE_EMPTY (no line, @p index untouched);
 *         #JIT_INVALID_PARAMETER with "ERROR: invalid parameter" for a null
 *         pointer or a count above #JIT_QUEUE_MAX.
 */
MELVO_API jit_result jit_peek(jit_queue *queue, uint32_t current_time, int *index);

/* 1 when the two occupations come within 1000 us of each other, else 0. */
/**
 * The queue's overlap rule for two occupations of the radio.
 *
 * @param time1 send time of the first.
 * @param pre1  time the first is busy before its send time.
 * @param post1 time the first is busy after it.
 * @param time2 send time of the second.
 * @param pre2  time the second is busy before its send time.
 * @param post2 time the second is busy after it.
 * @return 1 when the two come within 1000 us of each other, else 0; all
 *         values in microseconds on the wrapping counter.
 */
MELVO_API int jit_collision_test(uint32_t time1, uint32_t pre1, uint32_t post1, uint32_t time2,
                       uint32_t pre2, uint32_t post2);

/**
 * Receives one line of the queue's at a time, without its newline, valid only
 * during the call; called from whichever thread made the queue call that
 * printed, with the queue's lock held: it must not call back into the queue.
 *
 * @param level   3 for a line whose first word (after its "FILE:LINE:FUNC(): "
 *                lead-in, when it has one) is "ERROR", 2 "WARNING", 0
 *                "DEBUG", else 1: the values of libmelvo's melvo_log_level.
 * @param line    the line, without its newline.
 * @param context what jit_log_set_sink() was given.
 */
typedef void (*jit_log_sink)(int level, const char *line, void *context);
/**
 * Registers the sink that receives the queue's lines from now on; a null
 * sink puts the default back: each line on standard output, as the queue
 * prints without a sink. Lines longer than 1023 bytes reach a sink cut to
 * that length.
 *
 * @param sink    the function to call for each line, or null.
 * @param context passed back to @p sink on each call.
 */
MELVO_API void jit_log_set_sink(jit_log_sink sink, void *context);

#ifdef __cplusplus
}
#endif

#endif /* DLSCHED_H */
