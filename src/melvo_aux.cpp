/*
 * melvo_aux: sleeps, wall-clock time-outs, the time on air of a vanta packet
 * and the measurement hooks. No module state: everything here may run from
 * any thread.
 */
#include "melvo_log_print.h"
#include "melvo_aux.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <time.h>

#include <limits>

/* Symbol-time divisor per bandwidth code 4, 5, 6 (125, 250, 500 kHz). */
static const uint8_t bandwidth_divisor[3] = {1, 2, 4};

void wait_us(unsigned long us)
{
    /* One microsecond or none is not worth a system call. */
    if (us < 2)
        return;

    struct timespec deadline;
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0)
        return; /* no clock, no sleep: a failed sleep ends early */
    const time_t sec = (time_t)(us / 1000000UL);
    deadline.tv_nsec += (long)((us % 1000000UL) * 1000UL);
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        deadline.tv_sec += 1;
    }
    /* A sleep this long has no end anyway: keep the deadline representable. */
    const time_t sec_max = std::numeric_limits<time_t>::max();
    deadline.tv_sec = (deadline.tv_sec > sec_max - sec) ? sec_max : deadline.tv_sec + sec;

    /* Sleep to a fixed deadline: a signal wakes us early and we go back to
     * the same deadline, so the wait neither ends short nor grows. A relative
     * sleep resumed from its remainder would add the timer slack each time.
     * Any other failure ends the wait. */
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, NULL) == EINTR) {
    }
}

void wait_ms(unsigned long ms)
{
    struct timespec req;
    req.tv_sec = (time_t)(ms / 1000UL);
    req.tv_nsec = (long)((ms % 1000UL) * 1000000UL);

    /* One sleep only: a signal ends the wait early. */
    if (req.tv_sec > 0 || req.tv_nsec > 100000)
        clock_nanosleep(CLOCK_MONOTONIC, 0, &req, NULL);
}

void timeout_start(struct timeval *start)
{
    if (start == NULL)
        return;
    gettimeofday(start, NULL);
}

/* -1 once sec seconds and usec microseconds are timeout_ms or more. */
static int elapsed_past(long long sec, long long usec, uint32_t timeout_ms)
{
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    /* A clock set back behind start gives a negative count, which read as
     * unsigned is past any limit. */
    int32_t elapsed = (int32_t)(uint32_t)(sec * 1000 + usec / 1000);
    return ((uint32_t)elapsed >= timeout_ms) ? -1 : 0;
}

int timeout_check(struct timeval start, uint32_t timeout_ms)
{
    struct timeval now;
    gettimeofday(&now, NULL);
    return elapsed_past((long long)now.tv_sec - (long long)start.tv_sec,
                        (long long)now.tv_usec - (long long)start.tv_usec, timeout_ms);
}

/* A count that does not fit in 32 bits reads as the largest one: converting
 * it as it stands would be undefined. */
static uint32_t saturate_u32(double value)
{
    if (!(value >= 0.0))
        return 0;
    if (value >= 4294967296.0)
        return UINT32_MAX;
    return (uint32_t)value;
}

uint32_t vanta_packet_time_on_air(uint8_t bandwidth, uint32_t datarate, uint32_t coding_rate,
                                  uint32_t preamble_len, uint8_t no_header, uint8_t no_crc,
                                  uint8_t payload_size, double *total_symbols,
                                  uint32_t *payload_symbols, uint16_t *symbol_time_us)
{
    if (datarate < 5 || datarate > 12) {
        melvo_printf("ERROR: wrong datarate - %s\n", __func__);
        return 0;
    }
    if ((uint8_t)(bandwidth - 4) > 2) {
        melvo_printf("ERROR: wrong bandwidth - %s\n", __func__);
        return 0;
    }
    if (coding_rate < 1 || coding_rate > 4) {
        melvo_printf("ERROR: wrong coding rate - %s\n", __func__);
        return 0;
    }

    const int dr = (int)datarate;
    int bits = 8 * (int)payload_size - 4 * dr;
    if (dr > 6)
        bits += 8;
    if (no_crc == 0)
        bits += 16;
    if (no_header == 0)
        bits += 20;

    const double numerator = (bits > 0) ? (double)bits : 0.0;
    /* The two slowest datarates run with low-datarate optimisation. */
    const double denominator = (dr > 10) ? 4.0 * (dr - 2) : 4.0 * dr;

    const uint32_t n_payload = saturate_u32((coding_rate + 4) * ceil(numerator / denominator));
    const uint16_t t_symbol = (uint16_t)((8U << datarate) / bandwidth_divisor[bandwidth - 4]);

    double n_total = (double)preamble_len + ((dr > 6) ? 4.25 : 6.25);
    n_total += 8.0;
    n_total += (double)n_payload;

    if (total_symbols != NULL)
        *total_symbols = n_total;
    if (payload_symbols != NULL)
        *payload_symbols = n_payload;
    if (symbol_time_us != NULL)
        *symbol_time_us = t_symbol;

    /* Long preambles on the slow datarates take more than 2^32 us. */
    return saturate_u32((double)t_symbol * n_total);
}

/* The measurement hooks. The link modules call them around every transfer
 * (level 5) and the kesto's operations around each sequence (level 4), with
 * a time record and a label, so that a build or a program that measures the
 * library has its points ready: a program that defines these names itself
 * gets every call from a shared libmelvo, in place of these. The library
 * measures nothing. Each is exported under its own name and, on 32-bit
 * targets, under its _time64 name too (below): four entries that all do
 * nothing. */
void _meas_time_start(struct timeval *start)
{
    (void)start;
}

void _meas_time_stop(int level, struct timeval start, const char *label)
{
    (void)level;
    (void)start;
    (void)label;
}

/* ---------------------------------------------------------------- the other time_t
 *
 * On a 32-bit target the functions above take the record of the time_t this
 * library is built with; these take the other one, under the other name (see
 * melvo_aux.h), so that a client built either way gets its own layout. */
#if defined(__TIMESIZE) && __TIMESIZE == 32

#if defined(__USE_TIME_BITS64)
/* Built with 64-bit time: the plain names are for 32-bit-time clients. */
struct melvo_other_timeval {
    int32_t tv_sec;
    int32_t tv_usec;
};
#define MELVO_OTHER_ENTRY(name) __asm__(#name)
/* Their seconds wrap in 2038 as the client's own clock does: differences
 * are taken in 32 bits, so a start from just before the wrap still counts. */
static long long other_seconds_since(const struct timeval &now, const melvo_other_timeval &start)
{
    return (long long)(int32_t)((uint32_t)now.tv_sec - (uint32_t)start.tv_sec);
}
#else
/* Built with 32-bit time: the _time64 names are for 64-bit-time clients. */
struct melvo_other_timeval {
    int64_t tv_sec;
    int64_t tv_usec;
};
#define MELVO_OTHER_ENTRY(name) __asm__(#name "_time64")
static long long other_seconds_since(const struct timeval &now, const melvo_other_timeval &start)
{
    return (long long)now.tv_sec - (long long)start.tv_sec;
}
#endif
static_assert(sizeof(melvo_other_timeval) != sizeof(struct timeval), "the other record has the other layout");

extern "C" {
MELVO_API void melvo_other_timeout_start(melvo_other_timeval *start) MELVO_OTHER_ENTRY(timeout_start);
MELVO_API int melvo_other_timeout_check(melvo_other_timeval start, uint32_t timeout_ms)
    MELVO_OTHER_ENTRY(timeout_check);
MELVO_API void melvo_other_meas_time_start(melvo_other_timeval *start) MELVO_OTHER_ENTRY(_meas_time_start);
MELVO_API void melvo_other_meas_time_stop(int level, melvo_other_timeval start, const char *label)
    MELVO_OTHER_ENTRY(_meas_time_stop);
}

void melvo_other_timeout_start(melvo_other_timeval *start)
{
    if (start == NULL)
        return;
    struct timeval now;
    gettimeofday(&now, NULL);
    start->tv_sec = (decltype(start->tv_sec))now.tv_sec;
    start->tv_usec = (decltype(start->tv_usec))now.tv_usec;
}

int melvo_other_timeout_check(melvo_other_timeval start, uint32_t timeout_ms)
{
    struct timeval now;
    gettimeofday(&now, NULL);
    return elapsed_past(other_seconds_since(now, start), (long long)now.tv_usec - (long long)start.tv_usec,
                        timeout_ms);
}

void melvo_other_meas_time_start(melvo_other_timeval *start)
{
    (void)start;
}

void melvo_other_meas_time_stop(int level, melvo_other_timeval start, const char *label)
{
    (void)level;
    (void)start;
    (void)label;
}

#endif
