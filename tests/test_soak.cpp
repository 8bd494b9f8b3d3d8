/*
 * A long run of the concentrator link against the virtual board: thousands of
 * register reads, writes and bulk flushes and short sleeps while an interval
 * timer interrupts the process every 200 us, with a random fault of the MCU
 * every few dozen exchanges. After each fault the link is closed and opened
 * again (the board restarted when it hung up) and must work as before.
 *
 * Judged by: every exchange without a fault succeeds with the registers'
 * values; every sleep lasts at least its time; every flush sends exactly the
 * records queued since the last one (none left over from a failed flush);
 * nothing hangs (ctest's time-out); no descriptor is left open.
 *
 * MELVO_SOAK_SECONDS sets the length (default 10), MELVO_SOAK_SEED the
 * random sequence (default 1); a failure names the seed and the round. A run
 * of 10 s or more also goes on until it has made 1,000 exchanges and 20
 * faults, however long a slow machine (an emulator with sanitizers) takes for
 * them: what is judged is the work done, never the speed.
 */
#include "melvo_aux.h"
#include "melvo_com.h"
#include "melvo_mcu.h"

#include "board_fixture.h"

#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <chrono>
#include <map>
#include <random>

using namespace melvo_test;

namespace {

extern "C" void soak_on_alarm(int) {}

uint64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

struct Fault {
    vboard_fault_kind kind;
    int req_type;
    uint32_t param;
    bool costly; /* makes the link wait out its bound */
};

/* The record that cnx_com_w queues in bulk mode. */
bytes write_record(uint8_t id, uint16_t address, uint8_t value)
{
    return {id, SPI_RECORD_TRANSFER, 0, 0, 4, 0, (uint8_t)((address >> 8) | 0x80), (uint8_t)(address & 0xFF), value};
}

/* The payload of the last REQ_MULTIPLE_SPI the MCU received. */
bytes last_bulk_payload()
{
    bytes found;
    for (const bytes &r : board_requests())
        if (r.size() >= MCU_HEADER_SIZE && r[3] == REQ_MULTIPLE_SPI)
            found.assign(r.begin() + MCU_HEADER_SIZE, r.end());
    return found;
}

class Soak : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        cfg.log_limit = 512;
    }
    void TearDown() override
    {
        quiet_timer();
        restore_output();
        BoardTest::TearDown();
    }
    /* The library's lines go nowhere while it runs: there are thousands. */
    void silence_output()
    {
        fflush(stdout);
        saved_stdout = dup(STDOUT_FILENO);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        close(devnull);
    }
    /* Before a failure is reported: GoogleTest reports on standard output. */
    void restore_output()
    {
        if (saved_stdout < 0)
            return;
        fflush(stdout);
        dup2(saved_stdout, STDOUT_FILENO);
        close(saved_stdout);
        saved_stdout = -1;
    }
    void start_timer()
    {
        struct sigaction sa {};
        sa.sa_handler = soak_on_alarm;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, nullptr); /* no SA_RESTART: calls are cut short */
        itimerval storm{{0, 200}, {0, 200}};
        setitimer(ITIMER_REAL, &storm, nullptr);
        timer_on = true;
    }
    void quiet_timer()
    {
        if (!timer_on)
            return;
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        /* A signal of the timer may still be on its way (valgrind delivers
         * them late): it must not end the process. */
        signal(SIGALRM, SIG_IGN);
        timer_on = false;
    }

    int saved_stdout = -1;
    bool timer_on = false;
};

/* A check inside the run: the failure is shown, and the run ends. */
#define SOAK_ASSERT(cond) \
    if (cond) {           \
    } else if (restore_output(), true) \
    FAIL() << "seed " << seed << ", round " << rounds << ": " #cond " "

TEST_F(Soak, ExchangesUnderSignalsAndFaultsAlwaysRecover)
{
    const long seconds = env_long("MELVO_SOAK_SECONDS", 10);
    const long seed = env_long("MELVO_SOAK_SEED", 1);
    std::mt19937 rng((uint32_t)seed);
    auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };

    const int fds_before = open_fd_count();
    start_board();

    start_timer();
    silence_output();

    const Fault faults[] = {
        {VBOARD_FAULT_ACK_TYPE, -1, ACK_PING, false},
        {VBOARD_FAULT_ACK_TYPE, REQ_MULTIPLE_SPI, 0x7E, false},
        {VBOARD_FAULT_OVERSIZE, REQ_MULTIPLE_SPI, 40, false},
        {VBOARD_FAULT_OVERSIZE, REQ_MULTIPLE_SPI, 5000, false},
        {VBOARD_FAULT_SHORT, REQ_MULTIPLE_SPI, 3, false},
        {VBOARD_FAULT_SPI_STATUS, REQ_MULTIPLE_SPI, (0u << 8) | SPI_STATUS_FAIL, false},
        {VBOARD_FAULT_SPI_STATUS, REQ_MULTIPLE_SPI, (2u << 8) | SPI_STATUS_TIMEOUT, false},
        {VBOARD_FAULT_SPI_BAD_LEN, REQ_MULTIPLE_SPI, 7, false},
        {VBOARD_FAULT_FEWER_RECORDS, REQ_MULTIPLE_SPI, 1, false},
        {VBOARD_FAULT_PIECES, -1, 3, false},
        {VBOARD_FAULT_HANGUP, REQ_MULTIPLE_SPI, 6, false},
        {VBOARD_FAULT_HANGUP, -1, 0, false},
        {VBOARD_FAULT_DELAY, -1, 30, false},
        {VBOARD_FAULT_SILENT, REQ_MULTIPLE_SPI, 0, true},
        {VBOARD_FAULT_TRUNCATE, -1, 9, true},
    };
    const size_t n_faults = sizeof faults / sizeof faults[0];

    unsigned long exchanges = 0, rounds = 0, injected = 0, costly = 0, sleeps = 0;
    bool link_open = cnx_com_open(CNX_COM_USB, "/dev/ttyACM0") == 0;
    EXPECT_TRUE(link_open);
    const unsigned long min_exchanges = seconds >= 10 ? 1000ul : 1ul;
    const unsigned long min_faults = seconds >= 10 ? 20ul : 1ul;
    const uint64_t start = now_ns();
    const uint64_t end = start + (uint64_t)seconds * 1000000000ull;
    /* Past eight times its length the run gives up on the counts, so that a
     * link that has stopped making progress fails here with the figures
     * rather than at ctest's time-out. */
    const uint64_t give_up = start + 8ull * (uint64_t)seconds * 1000000000ull;
    auto more_to_do = [&] {
        const uint64_t t = now_ns();
        if (t < end)
            return true;
        return t < give_up && (exchanges < min_exchanges || injected < min_faults);
    };

    while (link_open && more_to_do()) {
        rounds++;
        const uint32_t op = pick(40);

        if (op < 18) { /* a write and its read-back */
            const auto address = (uint16_t)pick(0x8000);
            const auto value = (uint8_t)rng();
            SOAK_ASSERT(cnx_com_w(0, address, value) == 0);
            uint8_t back = (uint8_t)~value;
            SOAK_ASSERT(cnx_com_r(0, address, &back) == 0);
            SOAK_ASSERT((back) == (value));
            SOAK_ASSERT((vboard_reg_get(address)) == (value));
            exchanges += 2;
        } else if (op < 28) { /* a bulk write: exactly these records go out */
            const unsigned n = 1 + pick(60);
            bytes expected;
            vboard_clear_log();
            SOAK_ASSERT((cnx_com_set_write_mode(1)) == (0));
            std::map<uint16_t, uint8_t> written; /* the last value written to each */
            for (unsigned i = 0; i < n; i++) {
                const auto address = (uint16_t)(0x1000 + pick(0x2000));
                const auto value = (uint8_t)rng();
                SOAK_ASSERT(cnx_com_w(0, address, value) == 0);
                const bytes rec = write_record((uint8_t)i, address, value);
                expected.insert(expected.end(), rec.begin(), rec.end());
                written[address] = value;
            }
            SOAK_ASSERT((cnx_com_flush()) == (0));
            SOAK_ASSERT((last_bulk_payload()) == (expected));
            for (const auto &[address, value] : written) {
                SOAK_ASSERT(vboard_reg_get(address) == value) << "register " << address << " after the flush";
            }
            exchanges++;
        } else if (op < 33) { /* a sleep lasts its time, signals or not */
            const unsigned long us = 50 + pick(900);
            const uint64_t t0 = now_ns();
            wait_us(us);
            SOAK_ASSERT((now_ns() - t0) >= ((uint64_t)us * 1000u)) << us << " us";
            sleeps++;
        } else if (op < 36) {
            float temperature = 0;
            SOAK_ASSERT((cnx_com_get_temperature(&temperature)) == (0));
            exchanges++;
        } else { /* a fault, then close, reopen and carry on */
            size_t which = pick((uint32_t)n_faults);
            if (faults[which].costly && pick(8) != 0)
                which = pick(4); /* keep the waits out of the bound few */
            const Fault &f = faults[which];
            injected++;
            costly += f.costly;
            vboard_fault_clear();
            vboard_fault(f.kind, f.req_type, 0, 1, f.param);
            /* A bulk flush meets it (whatever the fault's request type). */
            SOAK_ASSERT((cnx_com_set_write_mode(1)) == (0));
            for (unsigned i = 0; i < 4; i++)
                SOAK_ASSERT(cnx_com_w(0, (uint16_t)(0x3000 + i), (uint8_t)i) == 0);
            const int flushed = cnx_com_flush();
            const int due = f.kind == VBOARD_FAULT_PIECES || f.kind == VBOARD_FAULT_DELAY ? 0 : -1;
            SOAK_ASSERT(flushed == due) << "fault " << (int)f.kind;
            const spi_req_bulk *bulk = mcu_spi_bulk_buffer();
            SOAK_ASSERT((bulk->used) == (0u)) << "a flush leaves nothing queued";
            SOAK_ASSERT((bulk->count) == (0u));
            exchanges++;
            vboard_fault_clear();

            (void)cnx_com_close(); /* over a hung-up port the reset fails; the cell is freed all the same */
            if (f.kind == VBOARD_FAULT_HANGUP) {
                vboard_stop();
                SOAK_ASSERT((vboard_start(&cfg)) == (0));
            }
            link_open = cnx_com_open(CNX_COM_USB, "/dev/ttyACM0") == 0;
            SOAK_ASSERT(link_open) << "reopen after fault " << (int)f.kind;
            const auto address = (uint16_t)(0x4000 + pick(0x100));
            vboard_reg_set(address, 0x5C);
            uint8_t v = 0;
            SOAK_ASSERT(cnx_com_r(0, address, &v) == 0) << "after fault " << (int)f.kind;
            SOAK_ASSERT((v) == (0x5C));
            exchanges++;
        }
    }

    quiet_timer();
    if (link_open)
        (void)cnx_com_close();
    vboard_stop();
    restore_output();

    printf("soak: %lu rounds, %lu exchanges, %lu sleeps, %lu faults (%lu waited out) in %.1f s, seed %ld\n", rounds,
           exchanges, sleeps, injected, costly, (double)(now_ns() - start) / 1e9, seed);
    EXPECT_GE(exchanges, min_exchanges);
    EXPECT_GE(injected, min_faults);
    EXPECT_EQ(open_fd_count(), fds_before) << "descriptors left open";
}

} // namespace
