/*
 * What `melvo-sim record` adds to a program's exchanges with the MCU: the
 * library's register writes on the virtual board's pseudo-terminal directly,
 * against the same writes through the relay (the relay reads the program's
 * pty, writes each chunk to the trace, passes it to the board's port, and
 * the same back), with the trace written to a file as record writes it.
 *
 *   single  one cnx_com_w, one request/acknowledge exchange
 *   bulk    255 one-byte writes in bulk mode and one flush: one exchange of
 *           2 KiB each way
 *
 * The relay holds the board's port (and its lock) once it starts, so the
 * direct runs come first and the relayed ones after them, in one run.
 *
 * A pseudo-terminal answers in microseconds, a USB serial link in about a
 * millisecond a round trip: `--latency US` makes the board hold each
 * acknowledge that long, to see the relay's cost beside a real link's.
 */
#include "melvo_com.h"
#include "vboard.h"
#include "vrelay.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>

namespace {

std::string board_tty, relay_tty, trace_path;

bool start_relay()
{
    if (!relay_tty.empty())
        return true;
    char path[] = "/tmp/bench_relay.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    trace_path = path;
    vtrace::header h;
    h.start = "bench";
    h.tty = board_tty;
    h.argv = {"bench_relay"};
    return vrelay_trace_open(fd, h) && vrelay_tty_open(board_tty) && vrelay_start(relay_tty);
}

void writes(benchmark::State &state, bool relayed, bool bulk)
{
    if (relayed && !start_relay()) {
        state.SkipWithError("cannot start the relay");
        return;
    }
    if (cnx_com_open(CNX_COM_USB, (relayed ? relay_tty : board_tty).c_str()) != 0) {
        state.SkipWithError("cannot open the link");
        return;
    }
    uint8_t v = 0;
    for (auto _ : state) {
        if (bulk) {
            cnx_com_set_write_mode(1);
            for (uint16_t a = 0; a < 255; a++)
                cnx_com_w(0, static_cast<uint16_t>(0x1000 + a), v++);
            if (cnx_com_flush() != 0) {
                state.SkipWithError("flush failed");
                break;
            }
        } else if (cnx_com_w(0, 0x1000, v++) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    cnx_com_close();
}

void BM_direct_single(benchmark::State &s) { writes(s, false, false); }
void BM_direct_bulk(benchmark::State &s) { writes(s, false, true); }
void BM_relayed_single(benchmark::State &s) { writes(s, true, false); }
void BM_relayed_bulk(benchmark::State &s) { writes(s, true, true); }

BENCHMARK(BM_direct_single)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_direct_bulk)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_relayed_single)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_relayed_bulk)->UseRealTime()->MinTime(0.5);

class summary_reporter : public benchmark::ConsoleReporter {
public:
    summary_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0)
                us[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations) * 1e6;
    }
    std::map<std::string, double> us;
};


} // namespace

int main(int argc, char **argv)
{
    unsigned latency_us = 0;
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], "--latency") == 0) {
            latency_us = static_cast<unsigned>(strtoul(argv[i + 1], nullptr, 10));
            for (int j = i; j + 2 <= argc; j++)
                argv[j] = argv[j + 2];
            argc -= 2;
            break;
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    vboard_config cfg;
    vboard_config_default(&cfg);
    cfg.log_limit = 1000;
    cfg.latency_us = latency_us;
    if (vboard_start(&cfg) != 0) {
        fprintf(stderr, "bench_relay: cannot start the virtual board\n");
        return 2;
    }
    board_tty = vboard_tty_path();
    /* The library's lines (each open and close prints some) go nowhere; the
     * table keeps the stream it was given at start-up. */
    FILE *out = stdout;
    FILE *null = fopen("/dev/null", "w");
    if (null != nullptr)
        stdout = null;
    summary_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    fprintf(out, "\nboard latency %u us\nexchange                direct      relayed     relay adds   ratio\n",
            latency_us);
    for (const char *what : {"single", "bulk"}) {
        double d = rep.us[std::string("BM_direct_") + what], r = rep.us[std::string("BM_relayed_") + what];
        if (d > 0 && r > 0)
            fprintf(out, "%-20s %9.1f us %9.1f us %9.1f us   %5.2f\n",
                   what[0] == 's' ? "single (1 register)" : "bulk (255 registers)", d, r, r - d, r / d);
    }
    fflush(out);
    vrelay_stop();
    vrelay_trace_close(0);
    unlink(trace_path.c_str());
    vboard_stop();
    benchmark::Shutdown();
    return 0;
}
