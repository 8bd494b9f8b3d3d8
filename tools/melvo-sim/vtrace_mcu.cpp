/*
 * The MCU's serial traffic in a trace: the host's bytes cut into whole
 * requests, each with what the MCU sent after it, and requests matched.
 */
#include "vtrace.h"

#include <cstdio>
#include <cstring>

namespace vtrace {

/* ================================================================ MCU requests */

namespace {
constexpr size_t kHeaderSize = 4;
}

void mcu_cutter::feed(const uint8_t *bytes, size_t len)
{
    pending.insert(pending.end(), bytes, bytes + len);
}

bool mcu_cutter::next(std::vector<uint8_t> &message)
{
    if (pending.size() < kHeaderSize)
        return false;
    size_t size = (static_cast<size_t>(pending[1]) << 8) | pending[2];
    if (pending.size() < kHeaderSize + size)
        return false;
    message.assign(pending.begin(), pending.begin() + static_cast<long>(kHeaderSize + size));
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(kHeaderSize + size));
    return true;
}

tty_script tty_script_of(const trace &t, const std::string &dev)
{
    tty_script s;
    mcu_cutter cut;
    uint64_t first_n = 0; /* event that brought the first byte of the request being cut */
    size_t first_line = 0;
    int64_t whole_at = 0; /* when the last request became whole */
    for (const event &e : t.events) {
        if (e.dev != dev)
            continue;
        if (e.what == kind::tx) {
            size_t before = cut.pending.size();
            cut.feed(e.data.data(), e.data.size());
            if (before == 0) {
                first_n = e.n;
                first_line = e.line;
            }
            std::vector<uint8_t> m;
            while (cut.next(m)) {
                exchange x;
                x.request = std::move(m);
                x.n = first_n;
                x.line = first_line;
                s.exchanges.push_back(std::move(x));
                whole_at = e.t_us;
                first_n = e.n; /* a next request begun in the same chunk */
                first_line = e.line;
            }
        } else if (e.what == kind::rx) {
            if (s.exchanges.empty())
                s.prelude.insert(s.prelude.end(), e.data.begin(), e.data.end());
            else
                s.exchanges.back().answer.push_back({e.t_us - whole_at, e.data});
        } else if (e.what == kind::hangup) {
            if (s.exchanges.empty()) {
                s.prelude_hangup = true;
            } else {
                s.exchanges.back().hangup = true;
                s.exchanges.back().hangup_delay_us = e.t_us - whole_at;
            }
        }
    }
    s.tail = cut.pending;
    return s;
}

size_t first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        i++;
    return i;
}

bool requests_match(const std::vector<uint8_t> &expected, const std::vector<uint8_t> &received, size_t &at)
{
    size_t i = (expected.empty() || received.empty()) ? 0 : 1;
    while (i < expected.size() && i < received.size() && expected[i] == received[i])
        i++;
    at = i;
    return expected.size() == received.size() && i == expected.size();
}

std::string mcu_request_name(const std::vector<uint8_t> &request)
{
    static const char *const names[] = {"REQ_PING",  "REQ_GET_STATUS", "REQ_BOOTLOADER_MODE", "REQ_RESET",
                                        "REQ_WRITE_GPIO", "REQ_SPI", "REQ_MULTIPLE_SPI"};
    if (request.size() < kHeaderSize)
        return "an unfinished header";
    if (request[3] < 7)
        return names[request[3]];
    char buf[16];
    snprintf(buf, sizeof buf, "type 0x%02x", request[3]);
    return buf;
}

std::string hex_marked(const std::vector<uint8_t> &expected, const std::vector<uint8_t> &received, size_t at,
                       const char *indent)
{
    /* Long messages (a bulk write is up to 4 KiB) are shown around the
     * difference, 16 bytes before it and up to 32 from it. */
    constexpr size_t kBefore = 16, kShown = 48;
    size_t from = at > kBefore ? at - kBefore : 0;
    auto row = [&](const char *label, const std::vector<uint8_t> &v) {
        std::string out = std::string(indent) + label + " (" + std::to_string(v.size()) + " bytes): ";
        std::string lead = from > 0 ? "... " : "";
        out += lead;
        for (size_t i = from; i < v.size() && i < from + kShown; i++) {
            char b[4];
            snprintf(b, sizeof b, "%02x ", v[i]);
            out += b;
        }
        if (v.size() > from + kShown)
            out += "...";
        while (!out.empty() && out.back() == ' ')
            out.pop_back();
        return out + "\n";
    };
    std::string e = row("expected", expected), r = row("received", received);
    /* Both rows' labels are as long, so the marker sits under both. */
    size_t label = strlen(indent) + strlen("expected (") + std::to_string(expected.size()).size() + strlen(" bytes): ");
    size_t label_r = strlen(indent) + strlen("received (") + std::to_string(received.size()).size() + strlen(" bytes): ");
    if (label_r != label) {
        /* Pad the shorter label so the columns line up. */
        auto pad = [](std::string &line, size_t at_col, size_t n) { line.insert(at_col, n, ' '); };
        if (label < label_r) {
            pad(e, label, label_r - label);
            label = label_r;
        } else {
            pad(r, label_r, label - label_r);
        }
    }
    size_t col = label + (from > 0 ? 4 : 0) + (at - from) * 3;
    return e + r + std::string(col, ' ') + "^^ byte " + std::to_string(at) + "\n";
}

} // namespace vtrace
