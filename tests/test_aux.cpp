/*
 * Timing utilities: the sleeps (observed at clock_nanosleep and clock_gettime,
 * which this suite interposes and passes on to the C library), the wall-clock time-out and
 * the time on air of a vanta packet.
 */
#include "melvo_aux.h"

#include "board_fixture.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace melvo_test;

/* ---------------------------------------- clock_nanosleep and clock_gettime */

namespace {

struct sleep_call {
    clockid_t clock;
    int flags;
    timespec req;
    int ret;
};

constexpr int kMaxCalls = 256;
sleep_call calls[kMaxCalls];
std::atomic<int> n_calls{0};

/* Clock reads are counted only while a case asks for it: the test's own
 * timing and the test framework read the clock too. */
std::atomic<bool> count_reads{false};
std::atomic<int> n_reads{0};

using clock_nanosleep_fn = int (*)(clockid_t, int, const timespec *, timespec *);
using clock_gettime_fn = int (*)(clockid_t, timespec *);

template <typename F> F real(const char *name, const char *name_time64)
{
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
    name = name_time64;
#else
    (void)name_time64;
#endif
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::vector<sleep_call> sleeps()
{
    return std::vector<sleep_call>(calls, calls + std::min(n_calls.load(), kMaxCalls));
}

long long ns_of(const timespec &t)
{
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

long long monotonic_ns()
{
    static clock_gettime_fn next = real<clock_gettime_fn>("clock_gettime", "__clock_gettime64");
    timespec t{};
    next(CLOCK_MONOTONIC, &t);
    return ns_of(t);
}

} // namespace

extern "C" int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem)
{
    static clock_nanosleep_fn next =
        real<clock_nanosleep_fn>("clock_nanosleep", "__clock_nanosleep_time64");
    const int ret = next(clock, flags, req, rem);
    const int i = n_calls.fetch_add(1);
    if (i < kMaxCalls)
        calls[i] = sleep_call{clock, flags, *req, ret};
    return ret;
}

extern "C" int clock_gettime(clockid_t clock, struct timespec *t)
{
    static clock_gettime_fn next = real<clock_gettime_fn>("clock_gettime", "__clock_gettime64");
    if (count_reads)
        n_reads++;
    return next(clock, t);
}

namespace {

/* ------------------------------------------------------------------ sleeps */

struct sleep_case {
    const char *name;
    void (*sleep)(unsigned long);
    unsigned long arg;
    int flags;            /* TIMER_ABSTIME: the request is a deadline */
    int clock_reads;      /* how often the sleep reads the clock */
    long long request_ns; /* relative request, or deadline less the clock read; -1: none */
    timespec relative;    /* the relative request as it reaches the kernel */
};

TEST(Sleeps, AskTheMonotonicClockForTheSplitDuration)
{
    const std::vector<sleep_case> cases = {
        {"wait_us(0)", wait_us, 0, 0, 0, -1, {}},
        {"wait_us(1)", wait_us, 1, 0, 0, -1, {}},
        {"wait_us(2)", wait_us, 2, TIMER_ABSTIME, 1, 2000, {}},
        {"wait_us(2500000)", wait_us, 2500000, TIMER_ABSTIME, 1, 2500000000LL, {}},
        {"wait_ms(0)", wait_ms, 0, 0, 0, -1, {}},
        {"wait_ms(1)", wait_ms, 1, 0, 0, 1000000, {0, 1000000}},
        {"wait_ms(1500)", wait_ms, 1500, 0, 0, 1500000000LL, {1, 500000000}},
    };
    for (const auto &c : cases) {
        n_calls = 0;
        n_reads = 0;
        const long long t0 = monotonic_ns();
        count_reads = true;
        c.sleep(c.arg);
        count_reads = false;
        const long long t1 = monotonic_ns();

        EXPECT_EQ(n_reads, c.clock_reads) << c.name;
        const auto seen = sleeps();
        if (c.request_ns < 0) {
            /* returns at once: no sleep and no clock read (a time bound
             * would only measure how busy the host is) */
            EXPECT_TRUE(seen.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0].clock, CLOCK_MONOTONIC) << c.name;
        EXPECT_EQ(seen[0].flags, c.flags) << c.name;
        EXPECT_EQ(seen[0].ret, 0) << c.name;
        EXPECT_LT(seen[0].req.tv_nsec, 1000000000L) << c.name;
        if (c.flags == TIMER_ABSTIME) {
            /* The deadline is the clock as read on entry plus the duration. */
            EXPECT_GE(ns_of(seen[0].req) - c.request_ns, t0) << c.name;
            EXPECT_LE(ns_of(seen[0].req) - c.request_ns, t1) << c.name;
        } else {
            EXPECT_EQ(seen[0].req.tv_sec, c.relative.tv_sec) << c.name;
            EXPECT_EQ(seen[0].req.tv_nsec, c.relative.tv_nsec) << c.name;
        }
        EXPECT_GE(t1 - t0, c.request_ns) << c.name;
    }
}

std::atomic<int> storm_signals{0};
extern "C" void on_storm_signal(int)
{
    storm_signals++;
}

/* An interval timer that interrupts the process every 50 us, its handler
 * installed without SA_RESTART so that every sleep it hits fails with EINTR. */
class SignalStorm {
public:
    SignalStorm()
    {
        struct sigaction sa {};
        sa.sa_handler = on_storm_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGALRM, &sa, &old_);
        const itimerval every_50us{{0, 50}, {0, 50}};
        setitimer(ITIMER_REAL, &every_50us, nullptr);
    }
    ~SignalStorm()
    {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }

private:
    struct sigaction old_ {};
};

/* Ends the process with a message when the test has not finished in time, so
 * that a sleep that never ends fails the test instead of hanging it. */
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
    {
        /* The storm's signals must go to the sleeping thread, not to this one. */
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        thread_ = std::thread([this, limit] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                fprintf(stderr, "watchdog: the sleeps did not end within %lld s\n",
                        static_cast<long long>(limit.count()));
                _exit(3);
            }
        });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

TEST(Sleeps, WaitUsEndsOnTimeUnderASignalStorm)
{
    Watchdog watchdog(std::chrono::seconds(30));
    SignalStorm storm;
    for (unsigned long us : {2UL, 100UL, 1000UL, 2000UL, 20000UL, 250000UL}) {
        n_calls = 0;
        const int signals_before = storm_signals;
        const long long t0 = monotonic_ns();
        wait_us(us);
        const long long slept = monotonic_ns() - t0;

        EXPECT_GE(slept, static_cast<long long>(us) * 1000) << us << " us";
        EXPECT_LT(slept, static_cast<long long>(us) * 1000 + 1000000000LL) << us << " us";
        /* Every sleep aims at the one deadline; only the last one reaches it. */
        const auto seen = sleeps();
        ASSERT_FALSE(seen.empty()) << us << " us";
        for (size_t i = 0; i < seen.size(); i++) {
            EXPECT_EQ(seen[i].flags, TIMER_ABSTIME) << us << " us, call " << i;
            EXPECT_EQ(ns_of(seen[i].req), ns_of(seen[0].req)) << us << " us, call " << i;
            if (static_cast<int>(i) + 1 < n_calls) {
                EXPECT_EQ(seen[i].ret, EINTR) << us << " us, call " << i;
            }
        }
        if (n_calls <= kMaxCalls) {
            EXPECT_EQ(seen.back().ret, 0) << us << " us";
        }
        if (us >= 20000) {
            EXPECT_GT(storm_signals - signals_before, 0) << us << " us";
            EXPECT_GT(n_calls.load(), 1) << us << " us: the storm cut sleeps short";
        }
    }
}

extern "C" void on_sigusr1(int) {}

/* Interrupts the calling thread with SIGUSR1 every 20 ms until stopped. */
class Interrupter {
public:
    Interrupter()
    {
        struct sigaction sa {};
        sa.sa_handler = on_sigusr1;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; /* no SA_RESTART: the sleep sees EINTR */
        sigaction(SIGUSR1, &sa, &old_);
        target_ = pthread_self();
        thread_ = std::thread([this] {
            while (!done_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (!done_)
                    pthread_kill(target_, SIGUSR1);
            }
        });
    }
    ~Interrupter()
    {
        done_ = true;
        thread_.join();
        sigaction(SIGUSR1, &old_, nullptr);
    }

private:
    struct sigaction old_ {};
    pthread_t target_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(Sleeps, WaitMsReturnsWhenASignalCutsItsOneSleepShort)
{
    n_calls = 0;
    {
        Interrupter irq;
        wait_ms(2000);
    }
    const auto seen = sleeps();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].flags, 0);
    EXPECT_EQ(seen[0].req.tv_sec, 2);
    EXPECT_EQ(seen[0].req.tv_nsec, 0);
    EXPECT_EQ(seen[0].ret, EINTR);
}

/* ---------------------------------------------------------------- time-outs */

timeval shifted(timeval t, long long ms)
{
    long long us = static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec + ms * 1000;
    return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

TEST(Timeout, ReachedAtOrAfterTheLimitAndWhenTheClockWentBack)
{
    timeval now{};
    timeout_start(&now);
    struct tcase {
        const char *name;
        long long start_offset_ms;
        uint32_t limit_ms;
        int expected;
    };
    const tcase cases[] = {
        {"fresh start, limit 0", 0, 0, -1},
        {"fresh start, limit 60 s", 0, 60000, 0},
        {"started 5 s ago, limit 5 s", -5000, 5000, -1},
        {"started 5 s ago, limit 4.999 s", -5000, 4999, -1},
        {"started 5 s ago, limit 60 s", -5000, 60000, 0},
        {"start 10 s ahead of the clock", 10000, 60000, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(timeout_check(shifted(now, c.start_offset_ms), c.limit_ms), c.expected) << c.name;
    timeout_start(nullptr); /* no record to fill: nothing happens */
}

TEST(Timeout, ElapsesAfterARealWait)
{
    timeval start{};
    timeout_start(&start);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(timeout_check(start, 30), -1);
}

/* ------------------------------------------------------------- time on air */

struct toa_case {
    uint8_t bw;
    uint32_t dr;
    uint8_t cr;
    uint32_t preamble;
    uint8_t no_header, no_crc, size;
    uint32_t expected_us;
    double total;
    uint32_t payload_symbols;
    uint16_t symbol_us;
};

/* The time on air of a case, its three optional results, and no line. */
void expect_time_on_air(const toa_case &c, const std::string &name)
{
    double total = -1;
    uint32_t payload = 0xDEAD;
    uint16_t symbol = 0xBEEF;
    lines out = printed([&] {
        EXPECT_EQ(vanta_packet_time_on_air(c.bw, c.dr, c.cr, c.preamble, c.no_header, c.no_crc, c.size, &total,
                                           &payload, &symbol),
                  c.expected_us)
            << name;
    });
    EXPECT_TRUE(out.empty()) << name;
    EXPECT_DOUBLE_EQ(total, c.total) << name;
    EXPECT_EQ(payload, c.payload_symbols) << name;
    EXPECT_EQ(symbol, c.symbol_us) << name;
}

TEST(TimeOnAir, FromModulationAndPayload)
{
    const toa_case cases[] = {
        {4, 7, 1, 8, 0, 0, 10, 41216, 40.25, 20, 1024},
        {4, 12, 1, 8, 0, 0, 10, 991232, 30.25, 10, 32768},
        {6, 5, 4, 12, 1, 1, 1, 1680, 26.25, 0, 64},
        {5, 11, 2, 8, 0, 0, 255, 2967552, 362.25, 342, 8192}, /* low-datarate optimisation at 11 too */
        {6, 6, 1, 6, 0, 1, 0, 2592, 20.25, 0, 128},
        {6, 6, 1, 6, 0, 0, 3, 3872, 30.25, 10, 128},
    };
    for (const auto &c : cases) {
        const std::string name = "bw " + std::to_string(c.bw) + " dr " + std::to_string(c.dr) + " size " +
                                 std::to_string(c.size);
        expect_time_on_air(c, name);
        /* the out-parameters are optional */
        EXPECT_EQ(vanta_packet_time_on_air(c.bw, c.dr, c.cr, c.preamble, c.no_header, c.no_crc, c.size, nullptr,
                                           nullptr, nullptr),
                  c.expected_us)
            << name;
    }
}

TEST(TimeOnAir, SaturatesATimeBeyond32Bits)
{
    /* At datarate 12 and 125 kHz a symbol lasts 32768 us: some 131000
     * preamble symbols take 2^32 us. */
    const toa_case cases[] = {
        {4, 12, 1, 131059, 0, 0, 0, 4294942720u, 131071.25, 0, 32768}, /* the last that fits */
        {4, 12, 1, 131060, 0, 0, 0, UINT32_MAX, 131072.25, 0, 32768},
        {6, 12, 1, 524275, 0, 0, 0, 4294961152u, 524287.25, 0, 8192},
        {6, 12, 1, 524276, 0, 0, 0, UINT32_MAX, 524288.25, 0, 8192},
        {4, 12, 4, UINT32_MAX, 0, 0, 255, UINT32_MAX, 4294967715.25, 408, 32768},
        {6, 5, 1, UINT32_MAX, 1, 1, 0, UINT32_MAX, 4294967309.25, 0, 64},
    };
    for (const auto &c : cases)
        expect_time_on_air(c, "bw " + std::to_string(c.bw) + " dr " + std::to_string(c.dr) + " preamble " +
                                  std::to_string(c.preamble));
}

TEST(TimeOnAir, RefusesTheFirstArgumentOutOfRange)
{
    struct bad {
        uint8_t bw;
        uint32_t dr;
        uint32_t cr;
        const char *line;
    };
    const bad cases[] = {
        {4, 4, 1, "ERROR: wrong datarate - vanta_packet_time_on_air"},
        {4, 13, 1, "ERROR: wrong datarate - vanta_packet_time_on_air"},
        {9, 13, 0, "ERROR: wrong datarate - vanta_packet_time_on_air"},
        {3, 7, 1, "ERROR: wrong bandwidth - vanta_packet_time_on_air"},
        {7, 7, 1, "ERROR: wrong bandwidth - vanta_packet_time_on_air"},
        {0, 7, 0, "ERROR: wrong bandwidth - vanta_packet_time_on_air"},
        {5, 7, 0, "ERROR: wrong coding rate - vanta_packet_time_on_air"},
        {5, 7, 5, "ERROR: wrong coding rate - vanta_packet_time_on_air"},
        /* taken whole: none of these is a small code in disguise */
        {5, 7, 257, "ERROR: wrong coding rate - vanta_packet_time_on_air"},
        {5, 7, 260, "ERROR: wrong coding rate - vanta_packet_time_on_air"},
        {5, 7, 0xFFFFFFFDu, "ERROR: wrong coding rate - vanta_packet_time_on_air"},
    };
    for (const auto &c : cases) {
        double total = -1;
        uint32_t payload = 0xDEAD;
        uint16_t symbol = 0xBEEF;
        lines out = printed([&] {
            EXPECT_EQ(vanta_packet_time_on_air(c.bw, c.dr, c.cr, 8, 0, 0, 10, &total, &payload, &symbol), 0u);
        });
        EXPECT_EQ(out, lines{c.line}) << "bw " << int(c.bw) << " dr " << c.dr << " cr " << c.cr;
        EXPECT_EQ(total, -1);
        EXPECT_EQ(payload, 0xDEADu);
        EXPECT_EQ(symbol, 0xBEEF);
    }
}

TEST(MeasurementHooks, DoNothing)
{
    timeval t{1, 2};
    lines out = printed([&] {
        _meas_time_start(&t);
        _meas_time_stop(4, t, "label");
        _meas_time_stop(5, t, "read_ack(hdr)");
    });
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(t.tv_sec, 1);
    EXPECT_EQ(t.tv_usec, 2);
}

} // namespace
