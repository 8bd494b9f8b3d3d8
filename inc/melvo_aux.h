/*
 * melvo_aux: sleeps, wall-clock time-outs, the time on air of a vanta
 * packet, and the measurement hooks that the link modules call around
 * their transfers.
 */
#ifndef MELVO_AUX_H
#define MELVO_AUX_H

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
#define MELVO_TIME_ENTRY(name) __asm__(#name "_time64")
#else
#define MELVO_TIME_ENTRY(name)
#endif

/* Blocking sleeps on the monotonic clock.
 * wait_us sleeps until a deadline fixed on entry and goes back to sleep when
 * a signal wakes it before then, so it sleeps at least us microseconds and
 * no signal storm stretches it further; 0 and 1 return at once.
 * wait_ms makes one sleep of ms milliseconds (none for 0) and a signal that
 * interrupts it ends the wait early. */
void wait_us(unsigned long us);
void wait_ms(unsigned long ms);

/* Wall-clock time-out: timeout_check returns -1 once timeout_ms have passed
 * since timeout_start filled start (or the clock went back), else 0. */
void timeout_start(struct timeval *start) MELVO_TIME_ENTRY(timeout_start); /* a null start is ignored */
int timeout_check(struct timeval start, uint32_t timeout_ms) MELVO_TIME_ENTRY(timeout_check);

/* Time on air of one vanta packet in microseconds, 0 when an argument is out
 * of range (datarate 5..12, bandwidth code 4..6, coding rate 1..4). A time of
 * 2^32 us or more (a preamble of some 131000 symbols at the slowest rate)
 * returns UINT32_MAX. The three out-parameters may be null. */
uint32_t vanta_packet_time_on_air(uint8_t bandwidth, uint32_t datarate, uint32_t coding_rate,
                                  uint32_t preamble_len, uint8_t no_header, uint8_t no_crc,
                                  uint8_t payload_size, double *total_symbols,
                                  uint32_t *payload_symbols, uint16_t *symbol_time_us);

/* Measurement hooks: called around every transfer, they do nothing. Level is
 * 4 or 5; label names what was measured. */
void _meas_time_start(struct timeval *start) MELVO_TIME_ENTRY(_meas_time_start);
void _meas_time_stop(int level, struct timeval start, const char *label) MELVO_TIME_ENTRY(_meas_time_stop);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_AUX_H */
