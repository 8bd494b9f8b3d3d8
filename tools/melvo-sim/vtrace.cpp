/*
 * The trace format: lines written and read (the ioctls in vtrace_ioctl.cpp,
 * the MCU's requests in vtrace_mcu.cpp).
 */
#include "vtrace.h"
#include "vtrace_json.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>

namespace vtrace {

/* ================================================================ bytes */

std::string hex(const uint8_t *bytes, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string out(len * 2, '0');
    for (size_t i = 0; i < len; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

bool unhex(const std::string &text, std::vector<uint8_t> &out)
{
    if (text.size() % 2 != 0)
        return false;
    out.assign(text.size() / 2, 0);
    for (size_t i = 0; i < text.size(); i++) {
        char h = text[i];
        int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
        if (d < 0)
            return false;
        out[i / 2] = static_cast<uint8_t>(out[i / 2] * 16 + d);
    }
    return true;
}

/* ================================================================ lines */

std::string time_text(int64_t t_us)
{
    char buf[40];
    snprintf(buf, sizeof buf, "%lld.%06lld", static_cast<long long>(t_us / 1000000),
             static_cast<long long>(t_us % 1000000));
    return buf;
}

namespace {

std::string list(const std::vector<std::string> &v)
{
    std::string out = "[";
    for (size_t i = 0; i < v.size(); i++)
        out += (i ? "," : "") + json_quote(v[i]);
    return out + "]";
}

std::string start_of(uint64_t n, int64_t t_us, const std::string &dev)
{
    return "{\"n\":" + std::to_string(n) + ",\"t\":" + time_text(t_us) + ",\"dev\":" + json_quote(dev);
}

std::string hex_number(uint64_t v)
{
    char buf[24];
    snprintf(buf, sizeof buf, "\"0x%llx\"", static_cast<unsigned long long>(v));
    return buf;
}

} // namespace

std::string header_line(const header &h)
{
    return "{\"melvo_trace\":" + std::to_string(h.version) + ",\"start\":" + json_quote(h.start) +
           ",\"tty\":" + (h.tty.empty() ? std::string("null") : json_quote(h.tty)) + ",\"spi\":" + list(h.spi) +
           ",\"i2c\":" + list(h.i2c) + ",\"argv\":" + list(h.argv) + "}\n";
}

std::string chunk_line(uint64_t n, int64_t t_us, const std::string &dev, bool tx, const uint8_t *bytes, size_t len)
{
    return start_of(n, t_us, dev) + ",\"dir\":\"" + (tx ? "tx" : "rx") + "\",\"data\":\"" + hex(bytes, len) +
           "\"}\n";
}

std::string hangup_line(uint64_t n, int64_t t_us, const std::string &dev)
{
    return start_of(n, t_us, dev) + ",\"hangup\":true}\n";
}

std::string ioctl_line(uint64_t n, int64_t t_us, const std::string &dev, const ioctl_call &c)
{
    std::string out = start_of(n, t_us, dev) + ",\"ioctl\":" + hex_number(c.request);
    std::string name = request_name(c.request);
    if (!name.empty())
        out += ",\"name\":" + json_quote(name);
    switch (c.how) {
    case shape::value:
        out += ",\"arg\":" + std::to_string(c.value);
        break;
    case shape::ulong_out:
        if (c.result >= 0)
            out += ",\"value\":" + std::to_string(c.value);
        break;
    case shape::buffer:
    case shape::i2c_smbus:
        if (c.how == shape::i2c_smbus)
            out += ",\"read_write\":" + std::to_string(c.smbus_read_write) +
                   ",\"command\":" + std::to_string(c.smbus_command) + ",\"size\":" + std::to_string(c.smbus_size);
        if (c.has_in)
            out += ",\"in\":\"" + hex(c.in) + "\"";
        if (c.has_out)
            out += ",\"out\":\"" + hex(c.out) + "\"";
        break;
    case shape::spi:
        out += ",\"xfers\":[";
        for (size_t i = 0; i < c.xfers.size(); i++) {
            const spi_xfer &x = c.xfers[i];
            out += std::string(i ? "," : "") + "{\"len\":" + std::to_string(x.len) +
                   ",\"speed_hz\":" + std::to_string(x.speed_hz) + ",\"bits\":" + std::to_string(x.bits_per_word);
            if (x.delay_usecs)
                out += ",\"delay_usecs\":" + std::to_string(x.delay_usecs);
            if (x.cs_change)
                out += ",\"cs_change\":" + std::to_string(x.cs_change);
            if (x.tx_nbits)
                out += ",\"tx_nbits\":" + std::to_string(x.tx_nbits);
            if (x.rx_nbits)
                out += ",\"rx_nbits\":" + std::to_string(x.rx_nbits);
            if (x.word_delay_usecs)
                out += ",\"word_delay_usecs\":" + std::to_string(x.word_delay_usecs);
            if (x.has_tx)
                out += ",\"tx\":\"" + hex(x.tx) + "\"";
            if (x.has_rx)
                out += ",\"rx\":\"" + hex(x.rx) + "\"";
            out += "}";
        }
        out += "]";
        break;
    case shape::i2c_rdwr:
        out += ",\"msgs\":[";
        for (size_t i = 0; i < c.msgs.size(); i++) {
            const i2c_part &m = c.msgs[i];
            out += std::string(i ? "," : "") + "{\"addr\":" + std::to_string(m.addr) +
                   ",\"flags\":" + std::to_string(m.flags) + ",\"len\":" + std::to_string(m.len) + ",\"data\":\"" +
                   hex(m.data) + "\"}";
        }
        out += "]";
        break;
    }
    out += ",\"result\":" + std::to_string(c.result);
    if (c.result < 0)
        out += ",\"errno\":" + std::to_string(c.error);
    out += ",\"us\":" + std::to_string(c.duration_us) + "}\n";
    return out;
}

std::string end_line(uint64_t n, int64_t t_us, int status)
{
    return "{\"end\":true,\"n\":" + std::to_string(n) + ",\"t\":" + time_text(t_us) +
           ",\"status\":" + std::to_string(status) + "}\n";
}

/* ================================================================ reading */

namespace {

struct line_reader {
    const json &o;
    std::string &error;

    bool fail(const std::string &what)
    {
        if (error.empty())
            error = what;
        return false;
    }
    bool integer(const json *v, const char *name, int64_t lo, int64_t hi, int64_t &out)
    {
        if (v == nullptr)
            return fail(std::string("no \"") + name + "\"");
        int64_t i = 0;
        if (!json_whole(*v, i) || i < lo || i > hi)
            return fail(std::string("\"") + name + "\" is not a whole number from " + std::to_string(lo) +
                        " to " + std::to_string(hi));
        out = i;
        return true;
    }
    bool integer(const json &obj, const char *name, int64_t lo, int64_t hi, int64_t &out)
    {
        return integer(json_get(obj, name), name, lo, hi, out);
    }
    bool integer(const char *name, int64_t lo, int64_t hi, int64_t &out)
    {
        return integer(o, name, lo, hi, out);
    }
    template <typename T>
    bool small(const json &obj, const char *name, T &out, bool optional = false)
    {
        if (optional && json_get(obj, name) == nullptr)
            return true;
        int64_t v = 0;
        if (!integer(obj, name, 0, static_cast<int64_t>(static_cast<T>(~T{0})), v))
            return false;
        out = static_cast<T>(v);
        return true;
    }
    bool bytes(const json &obj, const char *name, std::vector<uint8_t> &out, bool &present)
    {
        const json *v = json_get(obj, name);
        present = v != nullptr;
        if (v == nullptr)
            return true;
        if (!v->is_string() || !unhex(v->get_ref<const std::string &>(), out))
            return fail(std::string("\"") + name + "\" is not a string of hex byte pairs");
        return true;
    }
    bool text(const char *name, std::string &out, bool nullable)
    {
        const json *v = json_get(o, name);
        if (v == nullptr)
            return fail(std::string("no \"") + name + "\"");
        if (nullable && v->is_null()) {
            out.clear();
            return true;
        }
        if (!v->is_string())
            return fail(std::string("\"") + name + "\" is not a string");
        out = v->get<std::string>();
        return true;
    }
    bool texts(const char *name, std::vector<std::string> &out)
    {
        const json *v = json_get(o, name);
        if (v == nullptr)
            return fail(std::string("no \"") + name + "\"");
        if (!v->is_array())
            return fail(std::string("\"") + name + "\" is not a list");
        for (const json &item : *v) {
            if (!item.is_string())
                return fail(std::string("\"") + name + "\" holds something other than strings");
            out.push_back(item.get<std::string>());
        }
        return true;
    }
    bool time(int64_t &t_us)
    {
        const json *v = json_get(o, "t");
        if (v == nullptr)
            return fail("no \"t\"");
        if (!v->is_number() || v->get<double>() < 0 || v->get<double>() > 1e9)
            return fail("\"t\" is not a time in seconds");
        t_us = std::llround(v->get<double>() * 1e6);
        return true;
    }
};

bool read_ioctl(line_reader &r, ioctl_call &c)
{
    const json &o = r.o;
    const json *req = json_get(o, "ioctl");
    const std::string hex_request = req != nullptr && req->is_string() ? req->get<std::string>() : "";
    if (hex_request.compare(0, 2, "0x") != 0 || hex_request.size() < 3 || hex_request.size() > 10 ||
        hex_request.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos)
        return r.fail("\"ioctl\" is not a request number in hex (\"0x...\")");
    c.request = strtoul(hex_request.c_str() + 2, nullptr, 16);
    c.how = shape_of(c.request);
    int64_t v = 0;
    if (!r.integer("result", -1, INT32_MAX, v))
        return false;
    c.result = static_cast<int>(v);
    if (c.result < 0) {
        if (!r.integer("errno", 1, 4095, v))
            return false;
        c.error = static_cast<int>(v);
    }
    if (json_get(o, "us") != nullptr) {
        if (!r.integer("us", 0, INT32_MAX, v))
            return false;
        c.duration_us = v;
    }
    switch (c.how) {
    case shape::value:
        if (!r.integer("arg", 0, INT64_MAX, v))
            return false;
        c.value = static_cast<uint64_t>(v);
        return true;
    case shape::ulong_out:
        if (c.result >= 0) {
            if (!r.integer("value", 0, INT64_MAX, v))
                return false;
            c.value = static_cast<uint64_t>(v);
        }
        return true;
    case shape::i2c_smbus:
        if (!r.small(o, "read_write", c.smbus_read_write) || !r.small(o, "command", c.smbus_command) ||
            !r.small(o, "size", c.smbus_size))
            return false;
        [[fallthrough]];
    case shape::buffer:
        if (!r.bytes(o, "in", c.in, c.has_in) || !r.bytes(o, "out", c.out, c.has_out))
            return false;
        if (c.how == shape::buffer && c.has_out && c.out.size() != _IOC_SIZE(c.request))
            return r.fail("\"out\" is not as long as the request's argument");
        return true;
    case shape::spi: {
        const json *xs = json_get(o, "xfers");
        size_t count = _IOC_SIZE(c.request) / sizeof(spi_ioc_transfer);
        if (xs == nullptr || !xs->is_array() || xs->size() != count)
            return r.fail("\"xfers\" is not a list of " + std::to_string(count) + " transfer(s)");
        for (const json &x : *xs) {
            if (!x.is_object())
                return r.fail("a transfer is not an object");
            spi_xfer s;
            if (!r.small(x, "len", s.len) || !r.small(x, "speed_hz", s.speed_hz) ||
                !r.small(x, "bits", s.bits_per_word) || !r.small(x, "delay_usecs", s.delay_usecs, true) ||
                !r.small(x, "cs_change", s.cs_change, true) || !r.small(x, "tx_nbits", s.tx_nbits, true) ||
                !r.small(x, "rx_nbits", s.rx_nbits, true) ||
                !r.small(x, "word_delay_usecs", s.word_delay_usecs, true) || !r.bytes(x, "tx", s.tx, s.has_tx) ||
                !r.bytes(x, "rx", s.rx, s.has_rx))
                return false;
            if (s.len > kMaxBytes || (s.has_tx && s.tx.size() != s.len) || (s.has_rx && s.rx.size() != s.len))
                return r.fail("a transfer's \"tx\" or \"rx\" is not \"len\" bytes long");
            c.xfers.push_back(std::move(s));
        }
        return true;
    }
    case shape::i2c_rdwr: {
        const json *ms = json_get(o, "msgs");
        if (ms == nullptr || !ms->is_array() || ms->empty() || ms->size() > kI2cRdwrMaxMsgs)
            return r.fail("\"msgs\" is not a list of 1 to 42 messages");
        for (const json &m : *ms) {
            if (!m.is_object())
                return r.fail("a message is not an object");
            i2c_part p;
            bool present = false;
            if (!r.small(m, "addr", p.addr) || !r.small(m, "flags", p.flags) || !r.small(m, "len", p.len) ||
                !r.bytes(m, "data", p.data, present))
                return false;
            if (present && !p.data.empty() && p.data.size() != p.len)
                return r.fail("a message's \"data\" is not \"len\" bytes long");
            c.msgs.push_back(std::move(p));
        }
        return true;
    }
    }
    return true;
}

bool read_event(const json &o, event &e, std::string &error)
{
    line_reader r{o, error};
    int64_t n = 0;
    if (!r.integer("n", 1, INT64_MAX, n) || !r.time(e.t_us) || !r.text("dev", e.dev, false))
        return false;
    if (e.dev.empty())
        return r.fail("\"dev\" is empty");
    e.n = static_cast<uint64_t>(n);
    if (const json *dir = json_get(o, "dir")) {
        if (!dir->is_string() || (*dir != "tx" && *dir != "rx"))
            return r.fail("\"dir\" is neither \"tx\" nor \"rx\"");
        e.what = *dir == "tx" ? kind::tx : kind::rx;
        bool present = false;
        if (!r.bytes(o, "data", e.data, present))
            return false;
        if (!present || e.data.empty())
            return r.fail("a chunk without \"data\"");
        return true;
    }
    if (json_get(o, "hangup") != nullptr) {
        e.what = kind::hangup;
        return true;
    }
    if (json_get(o, "ioctl") != nullptr) {
        e.what = kind::ioctl;
        return read_ioctl(r, e.call);
    }
    return r.fail("neither a chunk (\"dir\"), a hang-up nor an ioctl");
}

} // namespace

bool read_trace_text(const std::string &text, trace &out, std::string &error)
{
    out = trace{};
    size_t pos = 0, line = 0;
    auto fail = [&](const std::string &what) {
        error = "line " + std::to_string(line) + ": " + what;
        return false;
    };
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        line++;
        if (eol == std::string::npos)
            return fail("cut short (no newline at its end)");
        std::string s = text.substr(pos, eol - pos);
        pos = eol + 1;
        if (out.ended)
            return fail("a line after the end line");
        json o;
        std::string why;
        if (!json_parse(s, o, why))
            return fail("not a JSON object: " + why);
        if (!o.is_object())
            return fail("not a JSON object");
        line_reader r{o, why};
        if (line == 1) {
            const json *v = json_get(o, "melvo_trace");
            if (v == nullptr)
                return fail("not a melvo-sim trace (no \"melvo_trace\" version in the first line)");
            int64_t version = 0;
            if (!json_whole(*v, version))
                return fail("\"melvo_trace\" is not a version number");
            if (version != kVersion) {
                error = "trace format version " + std::to_string(version) + "; this melvo-sim reads version " +
                        std::to_string(kVersion);
                return false;
            }
            out.head.version = kVersion;
            if (!r.text("start", out.head.start, false) || !r.text("tty", out.head.tty, true) ||
                !r.texts("spi", out.head.spi) || !r.texts("i2c", out.head.i2c) || !r.texts("argv", out.head.argv))
                return fail(why);
            continue;
        }
        if (json_get(o, "end") != nullptr) {
            int64_t status = 0;
            if (!r.integer("status", 0, 255, status))
                return fail(why);
            out.ended = true;
            out.status = static_cast<int>(status);
            continue;
        }
        event e;
        if (!read_event(o, e, why))
            return fail(why);
        e.line = line;
        if (!out.events.empty() && e.n <= out.events.back().n)
            return fail("event " + std::to_string(e.n) + " does not follow event " +
                        std::to_string(out.events.back().n));
        bool known = e.dev == out.head.tty;
        for (const std::string &p : out.head.spi)
            known = known || e.dev == p;
        for (const std::string &p : out.head.i2c)
            known = known || e.dev == p;
        if (!known)
            return fail("\"dev\" " + json_quote(e.dev) + " is not a device of the header line");
        bool on_tty = e.what != kind::ioctl;
        if (on_tty != (e.dev == out.head.tty))
            return fail(on_tty ? "a serial event on a spidev or i2c-dev node" : "an ioctl on the serial port");
        out.events.push_back(std::move(e));
    }
    if (line == 0) {
        error = "empty: not a melvo-sim trace";
        return false;
    }
    return true;
}

bool read_trace(FILE *in, trace &out, std::string &error)
{
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        text.append(buf, n);
    if (ferror(in)) {
        error = strerror(errno);
        return false;
    }
    return read_trace_text(text, out, error);
}

} // namespace vtrace
