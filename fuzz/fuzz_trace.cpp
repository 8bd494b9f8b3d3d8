// The trace reader of melvo-sim (record, replay, decode) on arbitrary text:
// it never crashes, and a trace it reads is written back line by line by the
// trace writer and read again to the same events; the decoder prints every
// trace the reader took.
#include "vdecode.h"
#include "vtrace.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string written(const vtrace::trace &t)
{
    std::string text = vtrace::header_line(t.head); /* each line ends in its newline */
    for (const auto &e : t.events) {
        switch (e.what) {
        case vtrace::kind::tx:
        case vtrace::kind::rx:
            text += vtrace::chunk_line(e.n, e.t_us, e.dev, e.what == vtrace::kind::tx, e.data.data(), e.data.size());
            break;
        case vtrace::kind::hangup:
            text += vtrace::hangup_line(e.n, e.t_us, e.dev);
            break;
        case vtrace::kind::ioctl:
            text += vtrace::ioctl_line(e.n, e.t_us, e.dev, e.call);
            break;
        }
    }
    if (t.ended) {
        const auto &last = t.events.empty() ? vtrace::event{} : t.events.back();
        text += vtrace::end_line(last.n + 1, last.t_us, t.status);
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vtrace::trace t;
    std::string error;
    if (!vtrace::read_trace_text(std::string(reinterpret_cast<const char *>(data), size), t, error))
        return 0;

    static FILE *sink = fopen("/dev/null", "w");
    if (sink != nullptr)
        vdecode::print_trace(t, sink);

    vtrace::trace again;
    if (!vtrace::read_trace_text(written(t), again, error)) {
        fprintf(stderr, "a trace read is not read again once written: %s\n", error.c_str());
        abort();
    }
    if (again.events.size() != t.events.size() || again.ended != t.ended || again.status != t.status) {
        fprintf(stderr, "a trace written back reads as another\n");
        abort();
    }
    for (size_t i = 0; i < t.events.size(); i++) {
        const auto &a = t.events[i], &b = again.events[i];
        if (a.what != b.what || a.n != b.n || a.t_us != b.t_us || a.dev != b.dev || a.data != b.data) {
            fprintf(stderr, "event %zu of a trace written back reads as another\n", i + 1);
            abort();
        }
    }
    return 0;
}
