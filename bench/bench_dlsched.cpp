/*
 * The just-in-time queue: an admission (jit_enqueue) into a queue of n nodes
 * and a selection (jit_peek) on a queue of n nodes, n from 0 to 32, beside
 * the baseline of a bare qsort_r of the same nodes with the same order.
 *
 * Each admission starts from the same queue of n nodes: every run copies it
 * back in (n + 1 slots, the header included), and the baseline copies the
 * same n + 1 nodes before it sorts them, so both carry the same copy. A peek
 * leaves a queue without stale nodes as it is and needs no copy; it stands
 * beside the sort of its n nodes.
 *
 * An admission into a full queue prints its refusal line: while the
 * benchmarks run, standard output is a stream that drops what it is given,
 * and the cost of formatting that line into it, timed on its own, is taken
 * off the full queue's figure, so that neither the lines nor their cost
 * show. The console table is the benchmark library's own (std::cout), in
 * colour only on a terminal.
 *
 * The program counts heap allocations on the benchmark thread while the
 * benchmarks run and prints them with the figures; after the runs it prints
 * the ratios of each operation to its baseline.
 */
#include <benchmark/benchmark.h>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <unistd.h>

#include <map>
#include <string>

#include "dlsched.h"

/* ------------------------------------------------------- counting allocator */

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
}

namespace {
/* Initial-exec: touching it never allocates, which matters inside malloc. */
__attribute__((tls_model("initial-exec"))) thread_local uint64_t t_allocs;
} // namespace

extern "C" void *malloc(size_t size)
{
    t_allocs++;
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size)
{
    t_allocs++;
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *ptr, size_t size)
{
    t_allocs++;
    return __libc_realloc(ptr, size);
}

/* ------------------------------------------------------- the queue's needs */

extern "C" uint32_t cnx_time_on_air(const cnx_tx_packet *)
{
    return 20;
}

namespace {

const uint32_t NOW = 0xFFFFFFFFu - 1000000u; // the queue spans the counter's wrap
const uint32_t SPACING = 100000;             // clear of a 20 ms neighbour

jit_queue g_template[JIT_QUEUE_MAX + 1];
jit_queue g_queue;
jit_node g_nodes[JIT_QUEUE_MAX + 1];
cnx_tx_packet g_new;

/* A queue of n nodes admitted as a forwarder would, and the new downlink
 * that goes after them all (so the admission scans every node). */
void build(int n)
{
    jit_queue &t = g_template[n];
    jit_queue_init(&t);
    for (int i = 0; i < n; i++) {
        cnx_tx_packet p;
        memset(&p, 0, sizeof(p));
        p.count_us = NOW + 100000 + (uint32_t)i * SPACING;
        p.size = 20;
        if (jit_enqueue(&t, NOW, &p, JIT_TYPE_TIMED) != JIT_OK) {
            fprintf(stderr, "bench_dlsched: could not build a queue of %d nodes\n", n);
        }
    }
    memset(&g_new, 0, sizeof(g_new));
    g_new.count_us = NOW + 100000 + (uint32_t)JIT_QUEUE_MAX * SPACING;
    g_new.size = 20;
}

size_t queue_bytes(int slots)
{
    return offsetof(jit_queue, nodes) + (size_t)slots * sizeof(jit_node);
}

void count_allocs(benchmark::State &state, uint64_t before)
{
    state.counters["allocs"] = benchmark::Counter((double)(t_allocs - before),
                                                  benchmark::Counter::kAvgIterations);
}

/* Baseline: qsort_r of n nodes, copied in first as an admission's queue is. */
void BM_qsort_r(benchmark::State &state)
{
    int n = (int)state.range(0);
    build(n > 0 ? n - 1 : 0);
    jit_node src[JIT_QUEUE_MAX + 1];
    memcpy(src, g_template[n > 0 ? n - 1 : 0].nodes, sizeof(src[0]) * JIT_QUEUE_MAX);
    if (n > 0) {
        memset(&src[n - 1], 0, sizeof(src[0]));
        src[n - 1].packet = g_new;
    }
    uint64_t before = t_allocs;
    for (auto _ : state) {
        memcpy(g_nodes, src, queue_bytes(n) - offsetof(jit_queue, nodes));
        int32_t counter = 0;
        if (n > 0) {
            qsort_r(g_nodes, (size_t)n, sizeof(jit_node), compare, &counter);
        }
        benchmark::DoNotOptimize(g_nodes);
        benchmark::ClobberMemory();
    }
    count_allocs(state, before);
}

void BM_jit_enqueue(benchmark::State &state)
{
    int n = (int)state.range(0);
    build(n);
    int slots = n < JIT_QUEUE_MAX ? n + 1 : n;
    uint64_t before = t_allocs;
    jit_result r = JIT_OK;
    for (auto _ : state) {
        memcpy(&g_queue, &g_template[n], queue_bytes(slots));
        cnx_tx_packet p = g_new;
        r = jit_enqueue(&g_queue, NOW, &p, JIT_TYPE_TIMED);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    count_allocs(state, before);
    if (r != (n < JIT_QUEUE_MAX ? JIT_OK : JIT_QUEUE_FULL)) {
        state.SkipWithError("unexpected admission result");
    }
}

void BM_jit_peek(benchmark::State &state)
{
    int n = (int)state.range(0);
    build(n);
    memcpy(&g_queue, &g_template[n], sizeof(g_queue));
    uint64_t before = t_allocs;
    int index = -1;
    for (auto _ : state) {
        jit_result r = jit_peek(&g_queue, NOW + 70000, &index);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(index);
    }
    count_allocs(state, before);
    if (n > 0 && index != 0) {
        state.SkipWithError("the first node is not due");
    }
}

/* The refusal line of a full queue, formatted as the queue formats it, into
 * the same dropping stream. */
void BM_full_line(benchmark::State &state)
{
    for (auto _ : state) {
        int n = printf("%s:%d:%s(): ERROR: cannot enqueue packet, JIT queue is full\n", "src/dlsched.cpp", 100,
                       "jit_enqueue");
        benchmark::DoNotOptimize(n);
    }
}

/* The queue sizes of the table, and the n + 1 that each admission's
 * baseline sorts. */
const int SIZES[] = {0, 8, 16, 24, 31, 32};
const double MIN_TIME = 0.2; /* seconds a benchmark: the whole run stays near 10 s */

void sizes(benchmark::internal::Benchmark *b)
{
    for (int n : SIZES) {
        b->Arg(n);
    }
}

void sort_sizes(benchmark::internal::Benchmark *b)
{
    for (int n : SIZES) {
        b->Arg(n);
        b->Arg(n + 1);
    }
}

BENCHMARK(BM_qsort_r)->Apply(sort_sizes)->MinTime(MIN_TIME);
BENCHMARK(BM_jit_enqueue)->Apply(sizes)->MinTime(MIN_TIME);
BENCHMARK(BM_jit_peek)->Apply(sizes)->MinTime(MIN_TIME);
BENCHMARK(BM_full_line)->MinTime(MIN_TIME);

ssize_t drop_write(void *, const char *, size_t size)
{
    return (ssize_t)size;
}

/* Keeps the console output and notes each run's time per iteration. */
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    std::map<std::string, double> ns;
    std::map<std::string, double> allocs;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) {
                continue;
            }
            /* Without the min_time suffix: function and argument alone. */
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) {
                name += "/" + run.run_name.args;
            }
            ns[name] = run.GetAdjustedRealTime();
            auto it = run.counters.find("allocs");
            allocs[name] = it != run.counters.end() ? it->second.value : -1;
        }
    }
};

double get(const std::map<std::string, double> &m, const std::string &key)
{
    auto it = m.find(key);
    return it != m.end() ? it->second : -1;
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    cookie_io_functions_t drop = {nullptr, drop_write, nullptr, nullptr};
    FILE *dropping = fopencookie(nullptr, "w", drop);
    FILE *saved = stdout;
    if (dropping != nullptr) {
        setvbuf(dropping, nullptr, _IOFBF, 1 << 16);
        stdout = dropping;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    stdout = saved;
    if (dropping != nullptr) {
        fclose(dropping);
    }

    double line = get(reporter.ns, "BM_full_line");
    printf("\nnodes  qsort_r(n+1)  jit_enqueue  ratio   qsort_r(n)  jit_peek  ratio   allocs\n");
    for (int n : SIZES) {
        std::string sn = std::to_string(n), sn1 = std::to_string(n + 1);
        double sort1 = get(reporter.ns, "BM_qsort_r/" + sn1);
        double sort0 = get(reporter.ns, "BM_qsort_r/" + sn);
        double enq = get(reporter.ns, "BM_jit_enqueue/" + sn);
        double peek = get(reporter.ns, "BM_jit_peek/" + sn);
        if (sort1 < 0 || sort0 < 0 || enq < 0 || peek < 0) {
            continue; /* filtered out */
        }
        double allocs = get(reporter.allocs, "BM_jit_enqueue/" + sn) +
                        get(reporter.allocs, "BM_jit_peek/" + sn);
        if (n == JIT_QUEUE_MAX) {
            /* Refused: no sort to stand beside, and the line's cost taken off. */
            printf("%5d  %9s     %8.1f ns  %5s  %8.1f ns  %5.1f ns  %5.2f  %6.2f   (full: refused, %.1f ns of"
                   " its line taken off)\n",
                   n, "-", line >= 0 ? enq - line : enq, "-", sort0, peek, sort0 > 0 ? peek / sort0 : 0.0,
                   allocs, line);
            continue;
        }
        printf("%5d  %9.1f ns  %8.1f ns  %5.2f  %8.1f ns  %5.1f ns  %5.2f  %6.2f\n", n, sort1,
               enq, enq / sort1, sort0, peek, sort0 > 0 ? peek / sort0 : 0.0, allocs);
    }
    benchmark::Shutdown();
    return 0;
}
