// melvoctl jit: replays a downlink trace through the just-in-time queue.
//
// Every line is offered to jit_enqueue at the start counter; the counter then
// advances in steps, and each downlink that jit_peek names is taken out with
// jit_dequeue, so the output shows what the queue admits and in which order
// it lets the downlinks go.
//
// The queue asks the record's time on air from libmelvo's cnx_time_on_air,
// which works it out from the modulation fields. The tool gives each record a
// modulation whose time on air rounds up to the milliseconds the trace asks
// for (the narrowest symbols that reach it, lengthening the preamble), and
// checks the result with cnx_time_on_air itself.
#include "melvoctl_jit.h"
#include "melvoctl_common.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <map>
#include <strings.h>
#include <string>
#include <vector>

#include "dlsched.h"
#include "melvo_txpkt.h"

namespace {

// read_trace strips blanks from the trace's header before comparing it with this text, so the text
// itself must stay free of them.
const char *const HEADER = "count_us,type,toa_ms";
// Within reach of make_record: 512 us symbols with a preamble of 65535 last 33554 ms or more.
const uint32_t TOA_MS_MAX = 30000;
const uint32_t STEP_MAX = 40000; // the due window: no downlink is stepped over

void usage(FILE *to)
{
    fprintf(to,
            "usage: melvoctl jit --trace FILE [--start US] [--step US]\n"
            "\n"
            "Replays a downlink trace through the just-in-time queue. FILE is a CSV\n"
            "file, or - for standard input, with the header\n"
            "  %s\n"
            "and one downlink a line:\n"
            "  count_us  send time, microseconds of the concentrator counter (0 to 4294967295);\n"
            "            ignored for IMMEDIATE, whose time the queue chooses\n"
            "  type      0 TIMED, 1 GUARDED, 2 IMMEDIATE, 3 BEACON (number or name)\n"
            "  toa_ms    time on air in milliseconds, 1 to %u (0 allowed for a beacon,\n"
            "            whose guard is fixed)\n"
            "Blank lines and lines starting with # are skipped.\n"
            "\n"
            "Every downlink is offered to the queue at counter START (default 0); then\n"
            "the counter advances by STEP (default 1000, at most %u) and each downlink\n"
            "the queue names as due is taken out, until the queue is empty.\n",
            HEADER, TOA_MS_MAX, STEP_MAX);
}

// The index is the number that offer casts to jit_packet_type, and parse_type matches names
// through it, so the order of the names must follow that enum.
const char *type_name(uint32_t type)
{
    static const char *const names[] = {"TIMED", "GUARDED", "IMMEDIATE", "BEACON"};
    return type < 4 ? names[type] : "?";
}

// There is no default label, so a compiler that checks enum switches can point out a value without
// a name; a number outside the list falls through to "?".
const char *result_name(jit_result r)
{
    switch (r) {
    case JIT_OK: return "JIT_OK";
    case JIT_REJECT_LATE: return "JIT_REJECT_LATE";
    case JIT_REJECT_ADVANCE: return "JIT_REJECT_ADVANCE";
    case JIT_QUEUE_FULL: return "JIT_QUEUE_FULL";
    case JIT_QUEUE_EMPTY: return "JIT_QUEUE_EMPTY";
    case JIT_REJECT_PACKET_COLLISION: return "JIT_REJECT_PACKET_COLLISION";
    case JIT_REJECT_BEACON_COLLISION: return "JIT_REJECT_BEACON_COLLISION";
    case JIT_INVALID_PARAMETER: return "JIT_INVALID_PARAMETER";
    }
    return "?";
}

// Stripping \r lets traces with CRLF line ends through: " 12\r" has b = 1 and e = 2 and gives
// "12". Text of blanks alone gives an empty string.
std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) {
        return "";
    }
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

/* A trace's numbers are decimal only: a field is digits and nothing else. */
bool parse_u32(const std::string &text, uint32_t max, uint32_t &value)
{
    unsigned long v = 0;
    if (text.find_first_not_of("0123456789") != std::string::npos || !melvoctl_parse_number(text.c_str(), max, &v))
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// Names are tried first, in any letter case, then the numbers 0 to 3, so "guarded" and "1" both
// give 1.
bool parse_type(const std::string &text, uint32_t &type)
{
    for (uint32_t t = 0; t < 4; t++) {
        if (strcasecmp(text.c_str(), type_name(t)) == 0) {
            type = t;
            return true;
        }
    }
    return parse_u32(text, 3, type);
}

// A modulation without header, CRC or payload on the narrowest symbols that
// reach toa_ms: its air time is symbol x (preamble + 14.25), and a symbol of
// at most 512 us lets the preamble hit every millisecond.
bool make_record(uint32_t toa_ms, cnx_tx_packet &p)
{
    struct Modulation {
        uint8_t bandwidth;
        uint32_t datarate;
        uint32_t symbol_us;
    };
    static const Modulation mods[] = {{6, 5, 64}, {5, 5, 128}, {4, 5, 256}, {4, 6, 512}};
    for (const Modulation &m : mods) {
        // The division is exact, as each symbol length is a multiple of 4: 64 us gives 912 us, 512
        // us gives 7296 us.
        uint64_t base = m.symbol_us * 57 / 4; // 14.25 symbols
        // The shortest air time in microseconds that still rounds up to toa_ms. The caller must
        // pass at least 1, since toa_ms - 1 is unsigned and would wrap at 0.
        uint64_t low = 1000ull * (toa_ms - 1) + 1;
        // Rounds up to whole symbols. For 50 ms on 64 us symbols, low is 49001 and the preamble
        // 752, which gives 912 + 48128 = 49040 us, inside the range 49001 to 50000. When the base
        // alone reaches low, as for 1 ms, the preamble is 0.
        uint64_t preamble = low > base ? (low - base + m.symbol_us - 1) / m.symbol_us : 0;
        // The preamble must fit its 16-bit field. 5000 ms would need 78096 symbols of 64 us, so
        // the loop moves on to 128 us, where 39041 are enough.
        if (preamble > 0xFFFF || base + preamble * m.symbol_us > 1000ull * toa_ms) {
            continue;
        }
        p.bandwidth = m.bandwidth;
        p.datarate = m.datarate;
        p.coderate = 1;
        p.preamble = (uint16_t)preamble;
        p.no_header = true;
        p.no_crc = true;
        p.size = 0;
        return cnx_time_on_air(&p) == toa_ms;
    }
    return false;
}

// Kept outside the queue because a dropped downlink's packet is gone by the time note_drops
// reports it. count_us is the time after jit_enqueue, not the one the trace asked for.
struct Downlink {
    uint32_t type;
    uint32_t count_us;
};

// lines counts only the downlinks offered to the queue, so it equals accepted + refused; lines
// that fail to parse, a wrong header included, go to bad alone. admitted mirrors the queue's
// contents and must be updated whenever a downlink leaves it.
struct Replay {
    const char *name;
    uint32_t start;
    uint32_t step;
    jit_queue queue;
    std::map<uint32_t, Downlink> admitted; // by line, while queued
    unsigned lines = 0, accepted = 0, released = 0, dropped = 0, refused = 0, bad = 0;
};

// Reads back the line number that offer stored in the payload, the only link from a queued packet
// to its trace line. memcpy avoids any demand on the payload's alignment.
uint32_t line_of(const cnx_tx_packet &p)
{
    uint32_t line;
    memcpy(&line, p.payload, sizeof(line));
    return line;
}

// Flushes both output streams first, so that the message comes after the results already printed
// when they share a terminal. The replay goes on, but a nonzero bad count makes its exit status 1.
void bad_line(Replay &r, uint32_t line, const std::string &why)
{
    fflush(melvoctl_out);
    fflush(stdout);
    fprintf(stderr, "melvoctl jit: %s:%u: %s\n", r.name, line, why.c_str());
    r.bad++;
}

void offer(Replay &r, uint32_t line, const std::string &text)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        // Without a further comma, comma - start is a huge count, which substr cuts at the end of
        // the text. Empty fields are kept, so "5,,7" has three fields and fails on its type, while
        // a trailing comma adds a fourth.
        fields.push_back(trim(text.substr(start, comma - start)));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    if (fields.size() != 3) {
        bad_line(r, line, "expected 3 fields (" + std::string(HEADER) + "), got " +
                              std::to_string(fields.size()));
        return;
    }
    uint32_t count_us, type, toa_ms;
    if (!parse_u32(fields[0], UINT32_MAX, count_us)) {
        bad_line(r, line, "bad count_us '" + fields[0] + "' (0 to 4294967295)");
        return;
    }
    if (!parse_type(fields[1], type)) {
        bad_line(r, line, "bad type '" + fields[1] + "' (0 to 3, or TIMED, GUARDED, IMMEDIATE, BEACON)");
        return;
    }
    if (!parse_u32(fields[2], TOA_MS_MAX, toa_ms) || (toa_ms == 0 && type != JIT_TYPE_BEACON)) {
        bad_line(r, line, "bad toa_ms '" + fields[2] + "' (1 to " + std::to_string(TOA_MS_MAX) +
                              ", or 0 for a beacon)");
        return;
    }

    cnx_tx_packet p;
    memset(&p, 0, sizeof(p));
    // A beacon skips make_record and keeps its zeroed modulation, so a toa_ms of 0 never gets
    // there.
    if (type != JIT_TYPE_BEACON && !make_record(toa_ms, p)) {
        bad_line(r, line, "no vanta modulation gives a time on air of " + std::to_string(toa_ms) +
                              " ms");
        return;
    }
    p.count_us = count_us;
    // The tag for line_of. size stays 0, so these bytes add nothing to the time on air.
    memcpy(p.payload, &line, sizeof(line));

    r.lines++;
    // Every downlink is offered at the start counter, before any is released, so all of them
    // compete for the queue together. p goes in by pointer, and the time printed below is read
    // from it after the call: for an IMMEDIATE it is the one the queue chose.
    jit_result res = jit_enqueue(&r.queue, r.start, &p, (jit_packet_type)type);
    fprintf(melvoctl_out, "admit line %u: type=%s count_us=%u toa_ms=%u: %s (%d), time=%u\n", line,
           type_name(type), count_us, toa_ms, result_name(res), (int)res, p.count_us);
    if (res == JIT_OK) {
        r.accepted++;
        r.admitted[line] = Downlink{type, p.count_us};
    } else {
        r.refused++;
    }
}

// Returns false when the trace holds no header line at all.
bool read_trace(Replay &r, FILE *in)
{
    std::string text;
    uint32_t line = 0;
    bool header_seen = false;
    int c;
    // A continue in this loop jumps to the test on c, so a last line without a newline is handled
    // like the others and then ends the loop.
    do {
        c = fgetc(in);
        if (c != '\n' && c != EOF) {
            text.push_back((char)c);
            continue;
        }
        if (c == EOF && text.empty()) {
            break;
        }
        // Blank lines and comments count too, so the numbers in the messages match those of an
        // editor.
        line++;
        std::string t = trim(text);
        text.clear();
        if (t.empty() || t[0] == '#') {
            continue;
        }
        // The first line that is neither blank nor a comment is taken as the header, even when it
        // is wrong: it then counts as one bad line and the lines after it are still offered.
        if (!header_seen) {
            header_seen = true;
            std::string h;
            for (char ch : t) {
                if (ch != ' ' && ch != '\t') {
                    h.push_back(ch);
                }
            }
            if (h == HEADER) {
                continue;
            }
            bad_line(r, line, "expected the header " + std::string(HEADER));
            continue;
        }
        offer(r, line, t);
    } while (c != EOF);
    return header_seen;
}

// Notes the downlinks that left the queue without being taken out: jit_peek
// dropped them, and has printed its line for each.
void note_drops(Replay &r, uint32_t counter)
{
    // Equal counts mean no drop, because nothing is admitted during the release and release_all
    // erases each downlink it takes out.
    if (r.queue.packet_count == r.admitted.size()) {
        return;
    }
    std::map<uint32_t, Downlink> still;
    for (int i = 0; i < r.queue.packet_count; i++) {
        uint32_t line = line_of(r.queue.nodes[i].packet);
        still[line] = r.admitted[line];
    }
    for (const auto &[line, d] : r.admitted) {
        if (still.count(line) == 0) {
            fprintf(melvoctl_out, "drop line %u: type=%s time=%u at counter=%u\n", line, type_name(d.type),
                   d.count_us, counter);
            r.dropped++;
        }
    }
    r.admitted.swap(still);
}

int release_all(Replay &r)
{
    uint32_t counter = r.start;
    // At most one turn of the counter: by then every downlink was due or stale.
    for (uint64_t advanced = 0; !jit_queue_is_empty(&r.queue); advanced += r.step) {
        if (advanced > UINT32_MAX) {
            fprintf(stderr, "melvoctl jit: the queue did not empty within one turn of the counter\n");
            return 1;
        }
        counter = r.start + (uint32_t)advanced;
        // Several downlinks can be due at one counter value, so it peeks again until the queue
        // names none.
        for (;;) {
            int index = -1;
            jit_result res = jit_peek(&r.queue, counter, &index);
            // Must come before the test below, since jit_peek may drop downlinks even when it
            // names none as due.
            note_drops(r, counter);
            if (res != JIT_OK || index < 0) {
                break;
            }
            cnx_tx_packet p;
            jit_packet_type type;
            if (jit_dequeue(&r.queue, (uint32_t)index, &p, &type) != JIT_OK) {
                fprintf(stderr, "melvoctl jit: jit_dequeue refused slot %d\n", index);
                return 1;
            }
            uint32_t line = line_of(p);
            fprintf(melvoctl_out, "release line %u: type=%s time=%u at counter=%u\n", line, type_name(type),
                   p.count_us, counter);
            // Without this erase, the next note_drops would report the released downlink as
            // dropped.
            r.admitted.erase(line);
            r.released++;
        }
    }
    return 0;
}

} // namespace

int melvoctl_jit(melvoctl_link &, int argc, char **argv)
{
    const char *trace = nullptr;
    uint32_t start = 0, step = 1000;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(melvoctl_out);
            return 0;
        }
        if (arg != "--trace" && arg != "--start" && arg != "--step") {
            // A lone "-" is reported as an argument, not as an option.
            bool option = arg.size() > 1 && arg[0] == '-';
            return melvoctl_usage_error("jit: %s '%s'", option ? "unknown option" : "unexpected argument",
                                        argv[i]);
        }
        if (i + 1 >= argc) {
            return melvoctl_usage_error("jit: %s needs %s", argv[i],
                                        arg == "--trace" ? "a FILE (or - for standard input)"
                                                         : "a number of microseconds");
        }
        const char *value = argv[++i];
        unsigned long v = 0;
        if (arg == "--trace") {
            trace = value;
        } else if (arg == "--start") {
            if (!melvoctl_parse_number(value, UINT32_MAX, &v)) {
                return melvoctl_usage_error("jit: --start '%s' is not a counter value from 0 to 4294967295",
                                            value);
            }
            start = (uint32_t)v;
        } else {
            // A step of 0 is refused because the counter in release_all would never advance.
            if (!melvoctl_parse_number(value, STEP_MAX, &v) || v == 0) {
                return melvoctl_usage_error("jit: --step '%s' is not a number from 1 to %u", value, STEP_MAX);
            }
            step = (uint32_t)v;
        }
    }
    if (trace == nullptr) {
        return melvoctl_usage_error("jit: no --trace FILE given");
    }

    FILE *in = strcmp(trace, "-") == 0 ? stdin : fopen(trace, "r");
    if (in == nullptr) {
        fprintf(stderr, "melvoctl jit: %s: %s\n", trace, strerror(errno));
        return 1;
    }
    /* A directory opens for reading; its first read fails, which would
     * read as an empty trace. */
    struct stat st;
    if (fstat(fileno(in), &st) == 0 && S_ISDIR(st.st_mode)) {
        fprintf(stderr, "melvoctl jit: %s: %s\n", trace, strerror(EISDIR));
        if (in != stdin)
            fclose(in);
        return 1;
    }
    melvoctl_jit_summary summary;
    const int status = melvoctl_jit_replay(in, strcmp(trace, "-") == 0 ? "<stdin>" : trace, start, step, &summary);
    if (in != stdin) {
        fclose(in);
    }
    return status;
}

int melvoctl_jit_replay(FILE *in, const char *name, uint32_t start, uint32_t step, melvoctl_jit_summary *summary)
{
    static Replay r;
    // r is static and keeps its values between calls, so it is cleared here; otherwise the counts
    // and admitted lines of an earlier replay would carry over.
    r = Replay{};
    r.name = name;
    r.start = start;
    r.step = step;
    jit_queue_init(&r.queue);

    bool has_header = read_trace(r, in);
    // Checked before the header, because fgetc returns EOF for an error as well, and a failed
    // first read would pass for a trace without a header.
    if (ferror(in)) {
        fflush(melvoctl_out);
        fprintf(stderr, "melvoctl jit: %s: read error: %s\n", r.name, strerror(errno));
        return 1;
    }
    if (!has_header) {
        fflush(melvoctl_out);
        fprintf(stderr, "melvoctl jit: %s: no header line (%s)\n", r.name, HEADER);
        if (summary != nullptr)
            *summary = melvoctl_jit_summary{r.lines, r.accepted, r.refused, r.released, r.dropped, r.bad};
        return 1;
    }
    int status = release_all(r);
    fprintf(melvoctl_out, "summary: %u downlinks, %u admitted, %u refused, %u released, %u dropped, %u bad lines\n",
           r.lines, r.accepted, r.refused, r.released, r.dropped, r.bad);
    fflush(melvoctl_out);
    if (summary != nullptr)
        *summary = melvoctl_jit_summary{r.lines, r.accepted, r.refused, r.released, r.dropped, r.bad};
    // Refused and dropped downlinks are ordinary results and leave the status at 0; only bad lines
    // or a failed release make it 1.
    return status != 0 || r.bad != 0 ? 1 : 0;
}
