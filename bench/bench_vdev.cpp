/*
 * What a spidev transfer costs when the board lives in another process, as
 * under `melvo-sim run`: an SPI_IOC_MESSAGE(1) on a forwarded node (one
 * request and one answer on the board's Unix socket, answered by the board
 * process) against the same transfer on a node answered in this process.
 * Two frames: a 4-byte register write, and a read of 1024 registers (the
 * SPI road's largest burst, 1028 bytes).
 *
 * Beside them the summary prints what the same frame takes on a real bus at
 * the library's 2 MHz, the bits alone: the forwarding is cheap when it stays
 * well below that.
 */
#include <benchmark/benchmark.h>

#include "vboard.h"
#include "vremote.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <map>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

int direct_fd = -1, forwarded_fd = -1;
constexpr double kBusHz = 2000000.0;

/* gap_us > 0: the transfers come that far apart, as the radios space
 * them, and only the transfer itself is timed. */
void transfer(benchmark::State &state, int fd, size_t len, unsigned gap_us = 0)
{
    std::vector<uint8_t> tx(len, 0), rx(len, 0);
    tx[1] = len == 4 ? 0x90 : 0x10; /* a write of 0x1000, or a read from 0x1000 */
    spi_ioc_transfer t{};
    t.tx_buf = reinterpret_cast<uintptr_t>(tx.data());
    t.rx_buf = reinterpret_cast<uintptr_t>(rx.data());
    t.len = static_cast<uint32_t>(len);
    t.speed_hz = 2000000;
    t.bits_per_word = 8;
    for (auto _ : state) {
        if (gap_us > 0) {
            state.PauseTiming();
            usleep(gap_us);
            state.ResumeTiming();
        }
        int rc = ioctl(fd, SPI_IOC_MESSAGE(1), &t);
        if (rc != static_cast<int>(len)) {
            state.SkipWithError("transfer failed");
            break;
        }
        benchmark::DoNotOptimize(rx.data());
    }
}

void BM_direct(benchmark::State &state)
{
    transfer(state, direct_fd, static_cast<size_t>(state.range(0)));
}

void BM_forwarded(benchmark::State &state)
{
    transfer(state, forwarded_fd, static_cast<size_t>(state.range(0)));
}

/* A 4-byte transfer every millisecond: each side has gone to sleep by the
 * time the next one comes. */
void BM_forwarded_spaced(benchmark::State &state)
{
    transfer(state, forwarded_fd, 4, 1000);
}

BENCHMARK(BM_direct)->Arg(4)->Arg(1028)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_forwarded)->Arg(4)->Arg(1028)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_forwarded_spaced)->UseRealTime()->Iterations(1000);

class summary_reporter : public benchmark::ConsoleReporter {
public:
    summary_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0)
                us[run.run_name.function_name + "/" + run.run_name.args] =
                    run.real_accumulated_time / static_cast<double>(run.iterations) * 1e6;
    }
    std::map<std::string, double> us;
};

/* The board process: serves its nodes until the benchmark closes `hold`. */
int serve_board(const char *socket_path, int ready, int hold)
{
    vboard_config cfg;
    vboard_config_default(&cfg);
    cfg.spi_path = "/dev/spidev0.0";
    if (vboard_start(&cfg) != 0 || vremote_serve(socket_path) != 0)
        return 1;
    char c = 1;
    if (write(ready, &c, 1) != 1)
        return 1;
    while (read(hold, &c, 1) > 0) {
    }
    vremote_serve_stop();
    vboard_stop();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    char dir[] = "/tmp/bench_vdev.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("bench_vdev: mkdtemp");
        return 2;
    }
    std::string socket_path = std::string(dir) + "/board";
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) {
        perror("bench_vdev: pipe");
        return 2;
    }
    /* Forked before any thread starts here. */
    pid_t board = fork();
    if (board == 0) {
        close(ready[0]);
        close(hold[1]);
        _exit(serve_board(socket_path.c_str(), ready[1], hold[0]));
    }
    close(ready[1]);
    close(hold[0]);
    char c = 0;
    vboard_config cfg;
    vboard_config_default(&cfg);
    cfg.spi_path = "/dev/spidev0.0";
    if (board < 0 || read(ready[0], &c, 1) != 1 || vboard_start(&cfg) != 0 ||
        vremote_forward(socket_path.c_str(), "/dev/spidev9.0", "/dev/spidev0.0") != 0) {
        fprintf(stderr, "bench_vdev: cannot set up the two boards\n");
        return 2;
    }
    direct_fd = open("/dev/spidev0.0", O_RDWR);
    forwarded_fd = open("/dev/spidev9.0", O_RDWR);
    if (direct_fd < 0 || forwarded_fd < 0) {
        fprintf(stderr, "bench_vdev: cannot open the nodes\n");
        return 2;
    }

    summary_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);

    printf("\nframe        direct     forwarded  forwarding adds  ratio   the frame's bits at 2 MHz\n");
    for (int len : {4, 1028}) {
        std::string n = std::to_string(len);
        double d = rep.us["BM_direct/" + n], f = rep.us["BM_forwarded/" + n];
        double wire = len * 8 / kBusHz * 1e6;
        if (d > 0 && f > 0)
            printf("%4d bytes  %7.2f us  %7.2f us   %8.2f us     %6.1f  %9.1f us (forwarding adds %.0f%%)\n", len, d,
                   f, f - d, f / d, wire, (f - d) / wire * 100.0);
    }
    double spaced = rep.us["BM_forwarded_spaced/"];
    if (rep.us["BM_direct/4"] > 0 && spaced > 0)
        printf("   4 bytes, 1 ms apart: forwarded %.2f us (%.1f times a back-to-back one)\n", spaced,
               spaced / rep.us["BM_forwarded/4"]);

    close(direct_fd);
    close(forwarded_fd);
    vboard_stop();
    close(hold[1]);
    int status = 0;
    waitpid(board, &status, 0);
    rmdir(dir);
    benchmark::Shutdown();
    return 0;
}
