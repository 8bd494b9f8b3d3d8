/*
 * Register writes over the virtual board's tty.
 *
 *   single_com_w   one cnx_com_w per exchange (request and acknowledge)
 *   bulk_255       255 one-byte cnx_com_w stored in bulk mode, then one
 *                  cnx_com_flush: one exchange for all of them
 *   bare_exchange  the request and acknowledge bytes of single_com_w on the
 *                  same descriptor, by hand, with the six system calls of a
 *                  bounded exchange (write header, write payload, poll and
 *                  read the header, poll and read the payload): the baseline.
 *                  The library makes no more, the look for bytes waiting
 *                  before the request included.
 *   interleaved    the three above in turn, each timed on its own: the ratios
 *
 * The link is opened once with cnx_com_open on the board's pseudo-terminal,
 * so the baseline runs on a port set up exactly as the library sets it. All
 * times are wall-clock: an exchange is mostly waiting for the board's MCU
 * thread to answer.
 *
 * Heap allocations are counted on the calling thread only (the board's MCU
 * thread lives in this process and allocates while it answers): opening the
 * link makes the USB handle cell and nothing else, an exchange makes none.
 *
 * At the end the program prints records per second, the bulk speed-up, the
 * library's overhead over the baseline and the allocation counts, all from
 * this one run, with the targets they are held to.
 */
#include "melvo_com.h"
#include "melvo_mcu.h"
#include "melvo_usb.h"
#include "vboard.h"

#include <benchmark/benchmark.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

/* ------------------------------------------------------- counting allocator */

/* glibc's own entry points, under the names it exports for wrappers. */
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);
void __libc_free(void *ptr);
}

namespace {

/* Per thread, so that the MCU thread's answers never reach the figures of
 * the thread that calls the library. Initial-exec: no allocation on first
 * touch, which matters inside malloc. */
struct alloc_tally {
    uint64_t allocs;
    uint64_t frees;
    uint64_t bytes;
};
__attribute__((tls_model("initial-exec"))) thread_local alloc_tally t_tally;

inline void *counted(void *p, size_t size)
{
    t_tally.allocs++;
    t_tally.bytes += size;
    return p;
}

} // namespace

/* Defined in the executable, these take the place of the C library's for
 * every caller: libmelvo, the C++ runtime (operator new) and the board. */
extern "C" {

void *malloc(size_t size)
{
    return counted(__libc_malloc(size), size);
}

void *calloc(size_t count, size_t size)
{
    return counted(__libc_calloc(count, size), count * size);
}

void *realloc(void *ptr, size_t size)
{
    return counted(__libc_realloc(ptr, size), size);
}

void *memalign(size_t alignment, size_t size)
{
    return counted(__libc_memalign(alignment, size), size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    return counted(__libc_memalign(alignment, size), size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr && size != 0)
        return ENOMEM;
    *out = counted(p, size);
    return 0;
}

void *valloc(size_t size)
{
    return counted(__libc_valloc(size), size);
}

void *pvalloc(size_t size)
{
    return counted(__libc_pvalloc(size), size);
}

void free(void *ptr)
{
    if (ptr != nullptr)
        t_tally.frees++;
    __libc_free(ptr);
}

} // extern "C"

namespace {

/* ------------------------------------------------------------ the exchanges */

constexpr uint8_t kMux = 0x00;
constexpr uint16_t kAddress = 0x5A12;
constexpr uint8_t kData = 0x3C;
constexpr int kBulkRecords = 255; /* as many as the bulk buffer takes */

/* What each kind of exchange allocated on this thread, over every run the
 * framework made of it (its probing runs included). */
struct alloc_record {
    uint64_t allocs = 0;
    uint64_t exchanges = 0;
};
std::map<std::string, alloc_record> g_allocs;

int link_fd()
{
    return *static_cast<int *>(cnx_com_target());
}

/* Each benchmark starts with an empty request log, so that the board's
 * bookkeeping weighs the same on every one of them. */
void start_run()
{
    vboard_clear_log();
}

void finish_run(benchmark::State &state, const char *name, uint64_t allocs, uint64_t exchanges, int64_t records)
{
    alloc_record &r = g_allocs[name];
    r.allocs += allocs;
    r.exchanges += exchanges;
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
    state.counters["allocs/exch"] =
        benchmark::Counter(exchanges ? static_cast<double>(allocs) / static_cast<double>(exchanges) : 0.0);
}

void single_com_w(benchmark::State &state)
{
    start_run();
    const uint64_t before = t_tally.allocs;
    for (auto _ : state) {
        if (cnx_com_w(kMux, kAddress, kData) != 0) {
            state.SkipWithError("cnx_com_w failed");
            break;
        }
    }
    finish_run(state, "single_com_w", t_tally.allocs - before, state.iterations(), state.iterations());
}

/* Waits for and reads exactly len bytes: poll, then read, as often as the
 * bytes come in pieces. */
bool bare_read(int fd, uint8_t *buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        struct pollfd pfd = {fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, MCU_ACK_TIMEOUT_MS);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = read(fd, buf + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

/* The request a single-mode cnx_com_w(0x00, 0x5A12, 0x3C) sends: a
 * REQ_MULTIPLE_SPI header (the id is the MCU's to ignore) and one transfer
 * record; then the acknowledge header and its record, checked as far as a
 * careful hand-written exchange would. */
const uint8_t kBareHeader[MCU_HEADER_SIZE] = {0x2A, 0x00, 0x09, REQ_MULTIPLE_SPI};
const uint8_t kBareRecord[9] = {0x00, SPI_RECORD_TRANSFER, 0x00, 0x00, 0x04, kMux, 0xDA, 0x12, kData};

bool bare_exchange_once(int fd)
{
    uint8_t ack_header[MCU_HEADER_SIZE];
    uint8_t ack[sizeof kBareRecord];
    if (write(fd, kBareHeader, sizeof kBareHeader) < 0 || write(fd, kBareRecord, sizeof kBareRecord) < 0)
        return false;
    if (!bare_read(fd, ack_header, sizeof ack_header) || ack_header[3] != ACK_MULTIPLE_SPI || ack_header[1] != 0x00 ||
        ack_header[2] != sizeof ack)
        return false;
    return bare_read(fd, ack, sizeof ack) && ack[2] == SPI_STATUS_OK;
}

void bare_exchange(benchmark::State &state)
{
    start_run();
    const int fd = link_fd();
    const uint64_t before = t_tally.allocs;
    for (auto _ : state) {
        if (!bare_exchange_once(fd)) {
            state.SkipWithError("bare exchange failed, or not the acknowledge expected");
            break;
        }
    }
    finish_run(state, "bare_exchange", t_tally.allocs - before, state.iterations(), state.iterations());
}

/* 255 one-byte writes stored in bulk mode, sent by one flush. */
bool bulk_cycle()
{
    if (cnx_com_set_write_mode(1) != 0)
        return false;
    int failed = 0;
    for (int i = 0; i < kBulkRecords; i++)
        failed |= cnx_com_w(kMux, static_cast<uint16_t>(kAddress + i), static_cast<uint8_t>(i));
    return cnx_com_flush() == 0 && failed == 0;
}

void bulk_255(benchmark::State &state)
{
    start_run();
    const uint64_t before = t_tally.allocs;
    for (auto _ : state) {
        if (!bulk_cycle()) {
            state.SkipWithError("bulk write or flush failed");
            break;
        }
    }
    finish_run(state, "bulk_255", t_tally.allocs - before, state.iterations(),
               state.iterations() * kBulkRecords);
}

/*
 * The ratios. Measured one after the other, the benchmarks above run seconds
 * apart on a host whose wake-up latencies drift by tens of per cent from one
 * second to the next (other work on the machine), which swamps a difference
 * of a few per cent and even shifts a factor of a hundred. Here every
 * iteration makes one single-mode write, one bare exchange and one bulk
 * flush, in an order that runs through all six permutations, and times each
 * on its own, so that drift and noise fall on all three alike.
 */
enum leg_kind { LEG_SINGLE, LEG_BARE, LEG_BULK, LEG_COUNT };

struct leg_samples {
    static constexpr size_t kCapacity = 1 << 18;
    double sum_ns = 0;
    uint64_t count = 0;
    uint64_t allocs = 0;
    size_t kept = 0; /* times also kept one by one, for the medians */
    uint32_t ns[kCapacity];

    void add(uint64_t t)
    {
        sum_ns += static_cast<double>(t);
        count++;
        if (kept < kCapacity)
            ns[kept++] = static_cast<uint32_t>(std::min<uint64_t>(t, UINT32_MAX));
    }
    double mean_ns() const { return count ? sum_ns / static_cast<double>(count) : 0.0; }
};
leg_samples g_legs[LEG_COUNT];

inline uint64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

bool run_leg(leg_kind leg, int fd)
{
    switch (leg) {
    case LEG_SINGLE: return cnx_com_w(kMux, kAddress, kData) == 0;
    case LEG_BARE: return bare_exchange_once(fd);
    case LEG_BULK: return bulk_cycle();
    default: return false;
    }
}

void interleaved(benchmark::State &state)
{
    static const leg_kind orders[6][LEG_COUNT] = {
        {LEG_SINGLE, LEG_BARE, LEG_BULK}, {LEG_SINGLE, LEG_BULK, LEG_BARE}, {LEG_BARE, LEG_SINGLE, LEG_BULK},
        {LEG_BARE, LEG_BULK, LEG_SINGLE}, {LEG_BULK, LEG_SINGLE, LEG_BARE}, {LEG_BULK, LEG_BARE, LEG_SINGLE}};
    start_run();
    const int fd = link_fd();
    size_t turn = 0;
    bool failed = false;
    for (auto _ : state) {
        for (leg_kind leg : orders[turn]) {
            const uint64_t a0 = t_tally.allocs;
            const uint64_t t0 = now_ns();
            const bool ok = run_leg(leg, fd);
            const uint64_t t1 = now_ns();
            g_legs[leg].allocs += t_tally.allocs - a0;
            g_legs[leg].add(t1 - t0);
            if (!ok) {
                failed = true;
                break;
            }
        }
        if (failed) {
            state.SkipWithError("an exchange failed");
            break;
        }
        turn = (turn + 1) % 6;
    }
    /* Over every run of this benchmark so far, probing runs included. */
    const double single = g_legs[LEG_SINGLE].mean_ns(), bare = g_legs[LEG_BARE].mean_ns();
    const double bulk = g_legs[LEG_BULK].mean_ns();
    if (bare > 0 && bulk > 0) {
        state.counters["speed-up"] = benchmark::Counter(kBulkRecords * single / bulk);
        state.counters["overhead"] = benchmark::Counter(single / bare);
    }
}

BENCHMARK(single_com_w)->UseRealTime();
BENCHMARK(bulk_255)->UseRealTime();
BENCHMARK(bare_exchange)->UseRealTime();
BENCHMARK(interleaved)->UseRealTime()->MinTime(3.0);

/* ------------------------------------------------------------- the summary */

/* Prints the usual table and keeps, for each benchmark, the wall-clock time
 * of one iteration in every repetition. */
class summary_reporter : public benchmark::ConsoleReporter {
public:
    /* Colour codes only for a terminal. */
    summary_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0)
                continue;
            times_[run.run_name.function_name].push_back(run.real_accumulated_time /
                                                         static_cast<double>(run.iterations));
        }
        ConsoleReporter::ReportRuns(runs);
    }

    /* Median over the repetitions, in seconds; 0 when the benchmark did not run. */
    double seconds(const std::string &name) const
    {
        auto it = times_.find(name);
        if (it == times_.end() || it->second.empty())
            return 0.0;
        std::vector<double> t = it->second;
        std::sort(t.begin(), t.end());
        const size_t n = t.size();
        return (n % 2) ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2.0;
    }

    size_t repetitions(const std::string &name) const
    {
        auto it = times_.find(name);
        return it == times_.end() ? 0 : it->second.size();
    }

private:
    std::map<std::string, std::vector<double>> times_;
};

const char *verdict(bool met)
{
    return met ? "met" : "MISSED";
}

struct open_close_tally {
    uint64_t open_allocs = 0, open_bytes = 0;
    uint64_t close_frees = 0, close_allocs = 0;
};

double median_ns(leg_samples &leg)
{
    if (leg.kept == 0)
        return 0.0;
    std::nth_element(leg.ns, leg.ns + leg.kept / 2, leg.ns + leg.kept);
    return leg.ns[leg.kept / 2];
}

void print_summary(const summary_reporter &rep, const open_close_tally &oc)
{
    printf("\nSummary of this run\n");
    printf("  %-30s %16s %16s %16s\n", "", "alone", "interleaved", "interleaved");
    printf("  %-30s %16s %16s %16s\n", "", "(mean)", "(mean)", "(median)");
    struct row {
        const char *label, *bench, *unit;
        leg_kind leg;
        double records;
    } rows[] = {{"single mode, cnx_com_w", "single_com_w", "records/s", LEG_SINGLE, 1},
                {"bulk mode, 255 w + flush", "bulk_255", "records/s", LEG_BULK, kBulkRecords},
                {"bare exchange (baseline)", "bare_exchange", "exchanges/s", LEG_BARE, 1}};
    double med[LEG_COUNT] = {};
    for (const row &r : rows) {
        const double alone = rep.seconds(r.bench);
        const double mean = g_legs[r.leg].mean_ns();
        med[r.leg] = median_ns(g_legs[r.leg]);
        printf("  %-30s %16.0f %16.0f %16.0f  %s\n", r.label, alone > 0 ? r.records / alone : 0.0,
               mean > 0 ? r.records * 1e9 / mean : 0.0, med[r.leg] > 0 ? r.records * 1e9 / med[r.leg] : 0.0, r.unit);
    }
    printf("  %-30s %16.2f %16.2f %16.2f  us an exchange (single) / a flush (bulk)\n", "  time, single mode",
           rep.seconds("single_com_w") * 1e6, g_legs[LEG_SINGLE].mean_ns() / 1e3, med[LEG_SINGLE] / 1e3);
    printf("  %-30s %16.2f %16.2f %16.2f\n", "  time, bulk mode", rep.seconds("bulk_255") * 1e6,
           g_legs[LEG_BULK].mean_ns() / 1e3, med[LEG_BULK] / 1e3);
    printf("  %-30s %16.2f %16.2f %16.2f\n", "  time, bare exchange", rep.seconds("bare_exchange") * 1e6,
           g_legs[LEG_BARE].mean_ns() / 1e3, med[LEG_BARE] / 1e3);
    printf("\n");

    const double single = g_legs[LEG_SINGLE].mean_ns(), bare = g_legs[LEG_BARE].mean_ns();
    const double bulk = g_legs[LEG_BULK].mean_ns();
    if (single > 0 && bare > 0 && bulk > 0) {
        const double speedup = kBulkRecords * single / bulk, overhead = single / bare;
        printf("  Interleaved, %llu rounds:\n", (unsigned long long)g_legs[LEG_SINGLE].count);
        printf("  %-36s %8.1fx  (medians %6.1fx)   target >= 100x    %s\n", "bulk speed-up per record", speedup,
               kBulkRecords * med[LEG_SINGLE] / med[LEG_BULK], verdict(speedup >= 100.0));
        printf("  %-36s %8.3fx  (medians %6.3fx)   target <= 1.02x   %s\n", "overhead, cnx_com_w / bare exchange",
               overhead, med[LEG_SINGLE] / med[LEG_BARE], verdict(overhead <= 1.02));
    } else {
        printf("  The interleaved benchmark did not run: no ratios.\n");
    }

    uint64_t lib_allocs = g_legs[LEG_SINGLE].allocs + g_legs[LEG_BULK].allocs;
    uint64_t lib_exchanges = g_legs[LEG_SINGLE].count + g_legs[LEG_BULK].count;
    for (const char *name : {"single_com_w", "bulk_255"}) {
        lib_allocs += g_allocs[name].allocs;
        lib_exchanges += g_allocs[name].exchanges;
    }
    const uint64_t bare_allocs = g_legs[LEG_BARE].allocs + g_allocs["bare_exchange"].allocs;
    const uint64_t bare_exchanges = g_legs[LEG_BARE].count + g_allocs["bare_exchange"].exchanges;
    printf("  %-36s %llu in %llu exchanges   target 0   %s\n", "heap allocations, library writes",
           (unsigned long long)lib_allocs, (unsigned long long)lib_exchanges, verdict(lib_allocs == 0));
    printf("  %-36s %llu in %llu exchanges\n", "heap allocations, bare exchanges", (unsigned long long)bare_allocs,
           (unsigned long long)bare_exchanges);
    printf("  %-36s %llu (%llu bytes)   expected 1, the USB cell   %s\n", "heap allocations, cnx_com_open",
           (unsigned long long)oc.open_allocs, (unsigned long long)oc.open_bytes,
           verdict(oc.open_allocs == 1 && oc.open_bytes == sizeof(int)));
    printf("  %-36s %llu freed, %llu allocated\n", "heap, cnx_com_close", (unsigned long long)oc.close_frees,
           (unsigned long long)oc.close_allocs);
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;

    vboard_config cfg;
    vboard_config_default(&cfg);
    if (vboard_start(&cfg) != 0) {
        fprintf(stderr, "bench_link: cannot start the virtual board\n");
        return 2;
    }

    /* Whatever the C library and the board's device layer set up on first
     * use (the stdout buffer, the symbols behind open and close) is theirs:
     * done here, before the count of what opening the link allocates. */
    printf("bench_link: virtual board on %s\n", vboard_tty_path());
    fflush(stdout);
    close(open("/dev/null", O_RDONLY));

    open_close_tally oc;
    alloc_tally t0 = t_tally;
    if (cnx_com_open(CNX_COM_USB, vboard_tty_path()) != 0) {
        fprintf(stderr, "bench_link: cannot open the link on %s\n", vboard_tty_path());
        vboard_stop();
        return 2;
    }
    oc.open_allocs = t_tally.allocs - t0.allocs;
    oc.open_bytes = t_tally.bytes - t0.bytes;
    fflush(stdout);

    summary_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);

    fflush(stdout);
    t0 = t_tally;
    cnx_com_close();
    oc.close_frees = t_tally.frees - t0.frees;
    oc.close_allocs = t_tally.allocs - t0.allocs;

    print_summary(rep, oc);
    vboard_stop();
    benchmark::Shutdown();
    return 0;
}
