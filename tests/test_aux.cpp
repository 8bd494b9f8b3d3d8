/*
 * Timing utilities: the sleeps (observed at clock_nanosleep, which this suite
 * interposes and passes on to the C library), the wall-clock time-out and
 * the time on air of a vanta packet.
 */
#include "melvo_aux.h"

#include "board_fixture.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace melvo_test;

/* ------------------------------------------------ clock_nanosleep observer */

namespace {

struct sleep_call {
    clockid_t clock;
    int flags;
    timespec req;
    timespec rem; /* as the call left it */
    int ret;
};

constexpr int kMaxCalls = 256;
sleep_call calls[kMaxCalls];
std::atomic<int> n_calls{0};

using clock_nanosleep_fn = int (*)(clockid_t, int, const timespec *, timespec *);

clock_nanosleep_fn real_clock_nanosleep()
{
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
    const char *name = "__clock_nanosleep_time64";
#else
    const char *name = "clock_nanosleep";
#endif
    return reinterpret_cast<clock_nanosleep_fn>(dlsym(RTLD_NEXT, name));
}

std::vector<sleep_call> sleeps()
{
    return std::vector<sleep_call>(calls, calls + std::min(n_calls.load(), kMaxCalls));
}

long long ns_of(const timespec &t)
{
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

} // namespace

extern "C" int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem)
{
    static clock_nanosleep_fn next = real_clock_nanosleep();
    const int ret = next(clock, flags, req, rem);
    const int i = n_calls.fetch_add(1);
    if (i < kMaxCalls)
        calls[i] = sleep_call{clock, flags, *req, rem != nullptr ? *rem : timespec{-1, -1}, ret};
    return ret;
}

namespace {

/* ------------------------------------------------------------------ sleeps */

struct sleep_case {
    const char *name;
    void (*sleep)(unsigned long);
    unsigned long arg;
    std::vector<timespec> requests; /* what reaches the kernel, in order */
};

TEST(Sleeps, AskTheMonotonicClockForTheSplitDuration)
{
    const std::vector<sleep_case> cases = {
        {"wait_us(0)", wait_us, 0, {}},
        {"wait_us(1)", wait_us, 1, {}},
        {"wait_us(2)", wait_us, 2, {{0, 2000}}},
        {"wait_us(2500000)", wait_us, 2500000, {{2, 500000000}}},
        {"wait_ms(0)", wait_ms, 0, {}},
        {"wait_ms(1)", wait_ms, 1, {{0, 1000000}}},
        {"wait_ms(1500)", wait_ms, 1500, {{1, 500000000}}},
    };
    for (const auto &c : cases) {
        n_calls = 0;
        const auto t0 = std::chrono::steady_clock::now();
        c.sleep(c.arg);
        const auto slept = std::chrono::steady_clock::now() - t0;

        const auto seen = sleeps();
        ASSERT_EQ(seen.size(), c.requests.size()) << c.name;
        long long asked = 0;
        for (size_t i = 0; i < seen.size(); i++) {
            EXPECT_EQ(seen[i].clock, CLOCK_MONOTONIC) << c.name;
            EXPECT_EQ(seen[i].flags, 0) << c.name << ": relative sleep";
            EXPECT_EQ(seen[i].req.tv_sec, c.requests[i].tv_sec) << c.name;
            EXPECT_EQ(seen[i].req.tv_nsec, c.requests[i].tv_nsec) << c.name;
            EXPECT_EQ(seen[i].ret, 0) << c.name;
            asked += ns_of(c.requests[i]);
        }
        EXPECT_GE(std::chrono::duration_cast<std::chrono::nanoseconds>(slept).count(), asked) << c.name;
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

TEST(Sleeps, WaitUsSleepsOnWhatASignalLeftUnslept)
{
    n_calls = 0;
    const auto t0 = std::chrono::steady_clock::now();
    {
        Interrupter irq;
        wait_us(200000);
    }
    const auto slept = std::chrono::steady_clock::now() - t0;

    const auto seen = sleeps();
    ASSERT_GE(seen.size(), 2u) << "the signals did cut the first sleep short";
    EXPECT_EQ(seen.front().req.tv_sec, 0);
    EXPECT_EQ(seen.front().req.tv_nsec, 200000000);
    EXPECT_EQ(seen.front().ret, EINTR);
    for (size_t i = 1; i < seen.size(); i++) {
        EXPECT_EQ(ns_of(seen[i].req), ns_of(seen[i - 1].rem)) << "call " << i << " sleeps the remainder";
        EXPECT_GT(ns_of(seen[i].req), 1000) << "call " << i;
    }
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(slept).count(), 200);
}

TEST(Sleeps, WaitMsReturnsWhenASignalCutsItsOneSleepShort)
{
    n_calls = 0;
    {
        Interrupter irq;
        wait_ms(2000);
    }
    const auto seen = sleeps();
    ASSERT_EQ(seen.size(), 1u);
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
        double total = -1;
        uint32_t payload = 0xDEAD;
        uint16_t symbol = 0xBEEF;
        const std::string name = "bw " + std::to_string(c.bw) + " dr " + std::to_string(c.dr) + " size " +
                                 std::to_string(c.size);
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
        /* the out-parameters are optional */
        EXPECT_EQ(vanta_packet_time_on_air(c.bw, c.dr, c.cr, c.preamble, c.no_header, c.no_crc, c.size, nullptr,
                                           nullptr, nullptr),
                  c.expected_us)
            << name;
    }
}

TEST(TimeOnAir, RefusesTheFirstArgumentOutOfRange)
{
    struct bad {
        uint8_t bw;
        uint32_t dr;
        uint8_t cr;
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
    };
    for (const auto &c : cases) {
        double total = -1;
        uint32_t payload = 0xDEAD;
        uint16_t symbol = 0xBEEF;
        lines out = printed([&] {
            EXPECT_EQ(vanta_packet_time_on_air(c.bw, c.dr, c.cr, 8, 0, 0, 10, &total, &payload, &symbol), 0u);
        });
        EXPECT_EQ(out, lines{c.line}) << "bw " << int(c.bw) << " dr " << c.dr << " cr " << int(c.cr);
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
