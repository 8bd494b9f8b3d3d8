/*
 * A kesto bring-up (patch image, image calibration, set-up, tuning) on the
 * virtual board, over each road:
 *
 *   usb_single   kesto_load_pram, kesto_calibrate, kesto_setup,
 *                kesto_set_rx_params: one MCU exchange per command, 386 of
 *                them for the image
 *   usb_bulk     kesto_bringup: the same with kesto_load_pram_bulk, the
 *                image in as few exchanges as the bulk buffer allows
 *   spi          kesto_bringup on the kesto's own spidev node: one transfer
 *                per command, each after the transport's 1 ms pause
 *   usb_load_*   the patch load alone, kesto_load_pram and
 *                kesto_load_pram_bulk (the bring-up also holds the
 *                calibration's fixed 10 ms wait)
 *
 * and the baselines, measured in the same run: one single-mode kesto frame
 * over the MCU (one exchange) and one over spidev (one pause and transfer).
 * Each bring-up counts the exchanges that crossed the tty and the transfers
 * on the spidev node; the summary divides its time by the baseline times
 * those counts, and compares single mode with bulk mode.
 */
#include "kesto_com.h"
#include "melvo_com.h"
#include "melvo_kesto.h"
#include "vboard.h"
#include "vkesto.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

namespace {

constexpr const char *kKestoNode = "/dev/spidev0.1";
constexpr uint32_t kFreq = 868100000;

struct figures {
    double seconds = 0;      /* summed over iterations */
    uint64_t iterations = 0;
    uint64_t exchanges = 0;  /* MCU requests */
    uint64_t transfers = 0;  /* spidev transfers on the kesto's node */
    bool failed = false;
};
std::map<std::string, figures> g_figures;

/* The library prints its progress on standard output; the benchmark's own
 * report shares it. While a benchmark's loop runs, the library's lines go
 * nowhere. */
class quiet {
public:
    quiet()
    {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~quiet()
    {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_ = -1;
};

size_t kesto_transfers()
{
    size_t n = 0;
    for (size_t i = 0; i < vboard_spi_count(); i++) {
        vboard_spi_transfer t{};
        if (vboard_spi_get(i, &t) == 0 && strcmp(t.path, kKestoNode) == 0)
            n++;
    }
    return n;
}

/* Step by step: each step on its own, the image one write an exchange. */
int bringup_single()
{
    if (kesto_load_pram() != 0)
        return -1;
    if (kesto_calibrate(kFreq) != 0 || kesto_setup() != 0 || kesto_set_rx_params(kFreq, 4) != 0)
        return -1;
    return 0;
}

/* One benchmark: the kesto connected on its road, `body` timed per
 * iteration, the traffic counted. */
template <typename F>
void run(benchmark::State &state, const char *name, int com_type, F body)
{
    figures &f = g_figures[name];
    quiet q;
    if (kesto_connect(com_type, com_type == CNX_COM_SPI ? kKestoNode : nullptr) != 0) {
        state.SkipWithError("kesto_connect failed");
        f.failed = true;
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        vboard_clear_log();
        vkesto_clear_log();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        const int ret = body();
        f.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (ret != 0) {
            state.SkipWithError("the kesto failed");
            f.failed = true;
            break;
        }
        state.PauseTiming();
        f.iterations++;
        f.exchanges += vboard_request_count();
        f.transfers += kesto_transfers();
        state.ResumeTiming();
    }
    kesto_disconnect();
    if (f.iterations != 0) {
        state.counters["exchanges"] = static_cast<double>(f.exchanges) / static_cast<double>(f.iterations);
        state.counters["transfers"] = static_cast<double>(f.transfers) / static_cast<double>(f.iterations);
    }
}

const uint8_t kFrame[3] = {0x08, 0xAC, 0xCB};

void usb_frame(benchmark::State &state)
{
    run(state, "usb_frame", CNX_COM_USB, [] { return kesto_com_w(0x0D, kFrame, 3); });
}

void spi_frame(benchmark::State &state)
{
    run(state, "spi_frame", CNX_COM_SPI, [] { return kesto_com_w(0x0D, kFrame, 3); });
}

void usb_single(benchmark::State &state)
{
    run(state, "usb_single", CNX_COM_USB, [] { return bringup_single(); });
}

void usb_bulk(benchmark::State &state)
{
    run(state, "usb_bulk", CNX_COM_USB, [] { return kesto_bringup(kFreq, 4); });
}

void usb_load_single(benchmark::State &state)
{
    run(state, "usb_load_single", CNX_COM_USB, [] { return kesto_load_pram(); });
}

void usb_load_bulk(benchmark::State &state)
{
    run(state, "usb_load_bulk", CNX_COM_USB, [] { return kesto_load_pram_bulk(nullptr); });
}

void spi(benchmark::State &state)
{
    run(state, "spi", CNX_COM_SPI, [] { return kesto_bringup(kFreq, 4); });
}

BENCHMARK(usb_frame)->Unit(benchmark::kMicrosecond);
BENCHMARK(usb_single)->Unit(benchmark::kMillisecond);
BENCHMARK(usb_bulk)->Unit(benchmark::kMillisecond);
BENCHMARK(usb_load_single)->Unit(benchmark::kMillisecond);
BENCHMARK(usb_load_bulk)->Unit(benchmark::kMillisecond);
BENCHMARK(spi_frame)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(spi)->Unit(benchmark::kMillisecond)->Iterations(3);

double mean(const figures &f)
{
    return f.iterations ? f.seconds / static_cast<double>(f.iterations) : 0.0;
}

double per(uint64_t count, const figures &f)
{
    return f.iterations ? static_cast<double>(count) / static_cast<double>(f.iterations) : 0.0;
}

void print_summary()
{
    const figures &uf = g_figures["usb_frame"], &sf = g_figures["spi_frame"];
    const double usb_exchange = mean(uf), spi_transfer = mean(sf);
    printf("\nSummary of this run\n");
    printf("  %-34s %12.1f us\n", "one kesto frame over the MCU", usb_exchange * 1e6);
    printf("  %-34s %12.1f us\n", "one kesto frame over spidev", spi_transfer * 1e6);
    printf("\n  %-16s %12s %10s %10s %12s\n", "bring-up", "time", "exchanges", "transfers", "/ baseline");
    for (const char *name : {"usb_single", "usb_bulk", "spi", "usb_load_single", "usb_load_bulk"}) {
        const figures &f = g_figures[name];
        if (f.failed || f.iterations == 0) {
            printf("  %-16s did not run\n", name);
            continue;
        }
        const bool usb = strncmp(name, "usb", 3) == 0;
        const double units = usb ? per(f.exchanges, f) : per(f.transfers, f);
        const double base = units * (usb ? usb_exchange : spi_transfer);
        printf("  %-16s %9.2f ms %10.1f %10.1f %11.2fx\n", name, mean(f) * 1e3, per(f.exchanges, f),
               per(f.transfers, f), base > 0 ? mean(f) / base : 0.0);
    }
    const double single = mean(g_figures["usb_single"]), bulk = mean(g_figures["usb_bulk"]);
    const double load_single = mean(g_figures["usb_load_single"]), load_bulk_s = mean(g_figures["usb_load_bulk"]);
    if (single > 0 && bulk > 0)
        printf("\n  whole bring-up over USB, bulk image over single mode: %.1fx faster\n", single / bulk);
    if (load_single > 0 && load_bulk_s > 0)
        printf("  patch load alone over USB, bulk over single mode:      %.1fx faster\n", load_single / load_bulk_s);
    printf("  (/ baseline: the bring-up's time over its exchanges or transfers times one of them)\n");
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    vboard_config cfg;
    vboard_config_default(&cfg);
    if (vboard_start(&cfg) != 0 || vkesto_attach(nullptr, kKestoNode) != 0) {
        fprintf(stderr, "bench_kesto: cannot start the virtual board\n");
        return 2;
    }
    {
        quiet q;
        if (cnx_com_open(CNX_COM_USB, vboard_tty_path()) != 0) {
            fprintf(stderr, "bench_kesto: cannot open the link on %s\n", vboard_tty_path());
            vboard_stop();
            return 2;
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    {
        quiet q;
        cnx_com_close();
    }
    print_summary();
    vboard_stop();
    benchmark::Shutdown();
    return 0;
}
