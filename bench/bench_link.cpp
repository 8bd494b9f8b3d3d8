/*
 * Register writes over the virtual board's tty.
 *
 *   single_com_w   one cnx_com_w per exchange (request and acknowledge)
 *   single_usb_w   the same through cnx_usb_w, without the dispatch
 *   bare_exchange  the same request and acknowledge bytes on the same
 *                  descriptor, by hand, with the system calls the library
 *                  makes for one exchange: the baseline
 *   bulk_255       255 one-byte writes stored in bulk mode, then one flush
 *
 * The link is opened once with cnx_com_open on the board's pseudo-terminal,
 * so the baseline runs on a port set up exactly as the library sets it. All
 * times are wall-clock times of the calling thread: an exchange is mostly
 * waiting for the board's MCU thread to answer.
 *
 * The program also counts the heap allocations made on the benchmark thread
 * (the board's MCU thread allocates while answering, and is not counted):
 * opening the link makes the USB handle cell and nothing else, an exchange
 * makes none.
 *
 * After the benchmarks it prints the records per second, the bulk speed-up,
 * the library's overhead over the baseline and the allocation counts, all
 * from this one run, with the targets they are held to.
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

void single_usb_w(benchmark::State &state)
{
    start_run();
    void *target = cnx_com_target();
    const uint64_t before = t_tally.allocs;
    for (auto _ : state) {
        if (cnx_usb_w(target, kMux, kAddress, kData) != 0) {
            state.SkipWithError("cnx_usb_w failed");
            break;
        }
    }
    finish_run(state, "single_usb_w", t_tally.allocs - before, state.iterations(), state.iterations());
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

void bulk_255(benchmark::State &state)
{
    start_run();
    const uint64_t before = t_tally.allocs;
    for (auto _ : state) {
        if (cnx_com_set_write_mode(1) != 0) {
            state.SkipWithError("cnx_com_set_write_mode failed");
            break;
        }
        int failed = 0;
        for (int i = 0; i < kBulkRecords; i++)
            failed |= cnx_com_w(kMux, static_cast<uint16_t>(kAddress + i), static_cast<uint8_t>(i));
        if (failed != 0 || cnx_com_flush() != 0) {
            state.SkipWithError("bulk write or flush failed");
            break;
        }
    }
    finish_run(state, "bulk_255", t_tally.allocs - before, state.iterations(),
               state.iterations() * kBulkRecords);
}

/*
 * The overhead itself. Measured apart, the two exchanges above land minutes
 * apart on a machine whose wake-up latencies drift by tens of per cent, which
 * swamps a difference of a few per cent. Here every iteration makes one
 * library write and one bare exchange, in turn first and second, and times
 * each on its own, so that drift and noise fall on both alike.
 */
struct paired_samples {
    static constexpr size_t kCapacity = 1 << 20;
    double lib_ns = 0, bare_ns = 0; /* sums over every pair */
    uint64_t pairs = 0;
    size_t kept = 0; /* pairs whose times are also kept for the medians */
    uint32_t lib[kCapacity];
    uint32_t bare[kCapacity];
};
paired_samples g_paired;

inline uint64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

void overhead_paired(benchmark::State &state)
{
    start_run();
    const int fd = link_fd();
    uint64_t lib_allocs = 0, bare_allocs = 0;
    bool lib_first = true;
    for (auto _ : state) {
        uint64_t t_lib = 0, t_bare = 0;
        for (int leg = 0; leg < 2; leg++) {
            const bool lib = (leg == 0) == lib_first;
            const uint64_t a0 = t_tally.allocs;
            const uint64_t t0 = now_ns();
            const bool ok = lib ? cnx_com_w(kMux, kAddress, kData) == 0 : bare_exchange_once(fd);
            const uint64_t t1 = now_ns();
            (lib ? lib_allocs : bare_allocs) += t_tally.allocs - a0;
            (lib ? t_lib : t_bare) = t1 - t0;
            if (!ok) {
                state.SkipWithError(lib ? "cnx_com_w failed" : "bare exchange failed");
                return;
            }
        }
        lib_first = !lib_first;
        g_paired.lib_ns += static_cast<double>(t_lib);
        g_paired.bare_ns += static_cast<double>(t_bare);
        g_paired.pairs++;
        if (g_paired.kept < paired_samples::kCapacity) {
            g_paired.lib[g_paired.kept] = static_cast<uint32_t>(std::min<uint64_t>(t_lib, UINT32_MAX));
            g_paired.bare[g_paired.kept] = static_cast<uint32_t>(std::min<uint64_t>(t_bare, UINT32_MAX));
            g_paired.kept++;
        }
    }
    g_allocs["paired_com_w"].allocs += lib_allocs;
    g_allocs["paired_com_w"].exchanges += state.iterations();
    g_allocs["paired_bare"].allocs += bare_allocs;
    g_allocs["paired_bare"].exchanges += state.iterations();
    state.counters["lib/bare"] = benchmark::Counter(g_paired.bare_ns > 0 ? g_paired.lib_ns / g_paired.bare_ns : 0.0);
}

BENCHMARK(single_com_w)->UseRealTime();
BENCHMARK(single_usb_w)->UseRealTime();
BENCHMARK(bare_exchange)->UseRealTime();
BENCHMARK(bulk_255)->UseRealTime();
BENCHMARK(overhead_paired)->UseRealTime()->MinTime(2.0);

/* ------------------------------------------------------------- the summary */

/* Prints the usual table and keeps, for each benchmark, the wall-clock time
 * of one iteration in every repetition. */
class summary_reporter : public benchmark::ConsoleReporter {
public:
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

uint32_t median_of(uint32_t *v, size_t n)
{
    std::nth_element(v, v + n / 2, v + n);
    return v[n / 2];
}

void print_allocs(const char *label, std::initializer_list<const char *> names, bool target)
{
    uint64_t allocs = 0, exchanges = 0;
    for (const char *name : names) {
        allocs += g_allocs[name].allocs;
        exchanges += g_allocs[name].exchanges;
    }
    printf("  %-36s %llu in %llu exchanges", label, (unsigned long long)allocs, (unsigned long long)exchanges);
    if (target)
        printf("   target 0   %s", verdict(allocs == 0));
    printf("\n");
}

void print_summary(const summary_reporter &rep, const open_close_tally &oc)
{
    const double t_com = rep.seconds("single_com_w");
    const double t_usb = rep.seconds("single_usb_w");
    const double t_bare = rep.seconds("bare_exchange");
    const double t_bulk = rep.seconds("bulk_255");

    printf("\nSummary of this run (wall-clock; median of %zu repetition(s) where repeated)\n",
           rep.repetitions("single_com_w"));
    if (t_com > 0)
        printf("  %-36s %10.0f records/s   %8.2f us a write\n", "single mode, cnx_com_w", 1.0 / t_com, t_com * 1e6);
    if (t_usb > 0)
        printf("  %-36s %10.0f records/s   %8.2f us a write\n", "single mode, cnx_usb_w", 1.0 / t_usb, t_usb * 1e6);
    if (t_bare > 0)
        printf("  %-36s %10.0f exchanges/s %8.2f us an exchange\n", "bare exchange (baseline)", 1.0 / t_bare,
               t_bare * 1e6);
    if (t_bulk > 0)
        printf("  %-36s %10.0f records/s   %8.2f us a flush of %d\n", "bulk mode, 255 writes + flush",
               kBulkRecords / t_bulk, t_bulk * 1e6, kBulkRecords);
    printf("\n");

    if (t_com > 0 && t_bulk > 0) {
        const double speedup = (kBulkRecords / t_bulk) / (1.0 / t_com);
        printf("  %-36s %8.1fx    target >= 100x    %s\n", "bulk speed-up per record", speedup,
               verdict(speedup >= 100.0));
    }
    if (g_paired.pairs > 0 && g_paired.bare_ns > 0) {
        const double mean_ratio = g_paired.lib_ns / g_paired.bare_ns;
        const size_t n = g_paired.kept;
        const double lib_med = median_of(g_paired.lib, n), bare_med = median_of(g_paired.bare, n);
        printf("  %-36s %8.3fx    target <= 1.05x   %s   (%llu pairs: %.2f / %.2f us)\n",
               "overhead, cnx_com_w / bare, paired", mean_ratio, verdict(mean_ratio <= 1.05),
               (unsigned long long)g_paired.pairs, g_paired.lib_ns / (double)g_paired.pairs / 1e3,
               g_paired.bare_ns / (double)g_paired.pairs / 1e3);
        printf("  %-36s %8.3fx    (medians %.2f / %.2f us)\n", "  the same, ratio of medians", lib_med / bare_med,
               lib_med / 1e3, bare_med / 1e3);
    }
    if (t_com > 0 && t_bare > 0)
        printf("  %-36s %8.3fx    (measured apart: drift, not overhead)\n", "  cnx_com_w / bare, unpaired",
               t_com / t_bare);
    if (t_usb > 0 && t_bare > 0)
        printf("  %-36s %8.3fx\n", "  cnx_usb_w / bare, unpaired", t_usb / t_bare);
    printf("\n");

    print_allocs("heap allocations, library writes", {"single_com_w", "single_usb_w", "bulk_255", "paired_com_w"},
                 true);
    print_allocs("heap allocations, bare exchanges", {"bare_exchange", "paired_bare"}, false);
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
