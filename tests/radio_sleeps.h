/*
 * Sleeps of the radio suites, observed at clock_nanosleep (interposed here
 * and passed on to the C library). Only the test's own thread is recorded,
 * with what the virtual board had seen at that moment, so that a suite can
 * tell whether a sleep came before or after a transfer.
 *
 * It defines clock_nanosleep itself: include it in one source of a test
 * program only.
 */
#ifndef MELVO_TESTS_RADIO_SLEEPS_H
#define MELVO_TESTS_RADIO_SLEEPS_H

#include "vboard.h"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <vector>

namespace melvo_test {

struct sleep_seen {
    long long ns;        /* asked for */
    size_t spi_before;   /* spidev transfers the board had seen */
    size_t requests_before; /* MCU requests the board had received */
};

inline std::vector<sleep_seen> &sleep_log()
{
    static std::vector<sleep_seen> log;
    return log;
}

struct sleep_watch {
    bool armed = false; /* nothing is recorded before the first reset_sleeps */
    pthread_t thread{};
};

inline sleep_watch &sleep_watched()
{
    static sleep_watch w;
    return w;
}

/* Forget what was seen and record the calling thread from now on. */
inline void reset_sleeps()
{
    sleep_watched().thread = pthread_self();
    sleep_watched().armed = true;
    sleep_log().clear();
}

} // namespace melvo_test

extern "C" int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem)
{
    using fn = int (*)(clockid_t, int, const timespec *, timespec *);
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
    static fn next = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "__clock_nanosleep_time64"));
#else
    static fn next = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "clock_nanosleep"));
#endif
    const melvo_test::sleep_watch &w = melvo_test::sleep_watched();
    if (w.armed && pthread_equal(pthread_self(), w.thread) && req != nullptr)
        melvo_test::sleep_log().push_back({static_cast<long long>(req->tv_sec) * 1000000000LL + req->tv_nsec,
                                           vboard_spi_count(), vboard_request_count()});
    return next(clock, flags, req, rem);
}

#endif /* MELVO_TESTS_RADIO_SLEEPS_H */
