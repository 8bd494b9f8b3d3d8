/* Test-only time on air for the downlink queue, standing in for the
 * forwarder's packet code: the time each case needs travels in the record. */
#ifndef DLSCHED_TOA_STUB_H
#define DLSCHED_TOA_STUB_H

#include <stdint.h>

#include "dlsched.h"

#ifdef __cplusplus
extern "C" {
#endif

/* cnx_time_on_air returns the milliseconds stored here in the record. */
void stub_set_toa_ms(cnx_tx_packet *packet, uint32_t toa_ms);

/* What the last cnx_time_on_air call on this thread saw. */
typedef struct stub_toa_call {
    int calls;
    uint32_t count_us;
    uint8_t send_mode;
} stub_toa_call;

/* Forgets the calls seen on this thread and sets a one-shot hook that the
 * next call on this thread runs (with the queue's lock free, if the queue
 * keeps its word) before it returns. */
void stub_toa_reset(void (*hook)(void *), void *arg);
stub_toa_call stub_toa_last(void);

#ifdef __cplusplus
}
#endif

#endif
