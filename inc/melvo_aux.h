/**
 * @file
 * melvo_aux: sleeps, wall-clock time-outs, the time on air of a vanta
 * packet, and the measurement hooks that the link modules call around
 * their transfers.
 */
#ifndef MELVO_AUX_H
#define MELVO_AUX_H

#include "melvo_export.h"

#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Time records on 32-bit targets. A 32-bit Linux target has two struct
 * timeval layouts: 32-bit time_t (the C library's default on Debian armhf and
 * most 32-bit images) and 64-bit time_t (-D_TIME_BITS=64). The library carries
 * an entry for each, as the C library itself does: a client built with 64-bit
 * time reaches the _time64 names, any other client the plain ones, so every
 * client is served with its own record whatever the library was built with.
 * On 64-bit targets there is one layout and one name. */
#if defined(__USE_TIME_BITS64)
/** Names the _time64 entry of a function that takes a time record. */
#define MELVO_TIME_ENTRY(name) __asm__(#name "_time64")
#else
/** Names the entry of a function that takes a time record: the plain name. */
#define MELVO_TIME_ENTRY(name)
#endif

/* Blocking sleeps on the monotonic clock.
 * wait_us sleeps until a deadline fixed on entry and goes back to sleep when
 * a signal wakes it before then, so it sleeps at least us microseconds and
 * no signal storm stretches it further; 0 and 1 return at once.
 * wait_ms makes one sleep of ms milliseconds (none for 0) and a signal that
 * interrupts it ends the wait early. */
/**
 * Sleeps at least @p us microseconds on the monotonic clock, until a
 * deadline fixed on entry; a signal only sends it back to sleep until that
 * deadline. 0 and 1 return at once.
 *
 * @param us microseconds to sleep.
 */
MELVO_API void wait_us(unsigned long us);
/**
 * Sleeps @p ms milliseconds in one relative sleep; a signal that interrupts
 * it ends the wait early. 0 does not sleep.
 *
 * @param ms milliseconds to sleep.
 */
MELVO_API void wait_ms(unsigned long ms);

/* Wall-clock time-out: timeout_check returns -1 once timeout_ms have passed
 * since timeout_start filled start (or the clock went back), else 0. */
/**
 * Starts a wall-clock time-out: stores the time of day in @p start.
 *
 * @param start receives the start; null is ignored.
 */
MELVO_API void timeout_start(struct timeval *start) MELVO_TIME_ENTRY(timeout_start); /* a null start is ignored */
/**
 * Tells whether a time-out started by timeout_start() has run out.
 *
 * @param start      the start timeout_start() stored.
 * @param timeout_ms the time-out in milliseconds.
 * @return -1 once @p timeout_ms have passed since @p start, or when the
 *         clock was set back behind @p start; else 0.
 */
MELVO_API int timeout_check(struct timeval start, uint32_t timeout_ms) MELVO_TIME_ENTRY(timeout_check);

/* Time on air of one vanta packet in microseconds, 0 when an argument is out
 * of range (datarate 5..12, bandwidth code 4..6, coding rate 1..4). A time of
 * 2^32 us or more (a preamble of some 131000 symbols at the slowest rate)
 * returns UINT32_MAX. The three out-parameters may be null. */
/**
 * Time on air of one vanta packet.
 *
 * Datarates 11 and 12 count with low-datarate optimisation; the preamble
 * adds 4.25 symbols (6.25 for datarates 5 and 6) and 8 more.
 *
 * @param bandwidth       bandwidth code: 4 = 125 kHz, 5 = 250 kHz,
 *                        6 = 500 kHz.
 * @param datarate        spreading factor, 5 to 12.
 * @param coding_rate     coding rate code, 1 (4/5) to 4 (4/8), taken as the
 *                        full 32-bit value.
 * @param preamble_len    preamble length in symbols.
 * @param no_header       non-zero for an implicit header.
 * @param no_crc          non-zero for no payload CRC.
 * @param payload_size    payload bytes.
 * @param total_symbols   receives the packet's symbols, or null.
 * @param payload_symbols receives the payload's symbols, or null.
 * @param symbol_time_us  receives one symbol's duration in microseconds, or
 *                        null.
 * @return the time in microseconds; UINT32_MAX for 2^32 us or more; 0 with
 *         "ERROR: wrong datarate - vanta_packet_time_on_air" (or "wrong
 *         bandwidth", "wrong coding rate") for an argument out of range,
 *         the out-parameters then untouched.
 */
MELVO_API uint32_t vanta_packet_time_on_air(uint8_t bandwidth, uint32_t datarate, uint32_t coding_rate,
                                  uint32_t preamble_len, uint8_t no_header, uint8_t no_crc,
                                  uint8_t payload_size, double *total_symbols,
                                  uint32_t *payload_symbols, uint16_t *symbol_time_us);

/* Measurement hooks: called around every transfer, they do nothing. Level is
 * 4 or 5; label names what was measured. */
/**
 * Measurement hook called before a transfer; does nothing.
 *
 * @param start where a measuring build would store the start.
 */
MELVO_API void _meas_time_start(struct timeval *start) MELVO_TIME_ENTRY(_meas_time_start);
/**
 * Measurement hook called after a transfer; does nothing.
 *
 * @param level 4 or 5, the detail of the measurement.
 * @param start the start _meas_time_start() stored.
 * @param label what was measured.
 */
MELVO_API void _meas_time_stop(int level, struct timeval start, const char *label) MELVO_TIME_ENTRY(_meas_time_stop);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_AUX_H */
