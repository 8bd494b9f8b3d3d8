/*
 * The trace format: lines written and read, ioctl arguments captured and
 * answered, MCU requests cut from a serial stream and matched.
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

/* ================================================================ ioctls */

shape shape_of(unsigned long request)
{
    if (_IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 && _IOC_DIR(request) == _IOC_WRITE &&
        _IOC_SIZE(request) > 0 && _IOC_SIZE(request) % sizeof(spi_ioc_transfer) == 0)
        return shape::spi;
    if (request == I2C_RDWR)
        return shape::i2c_rdwr;
    if (request == I2C_SMBUS)
        return shape::i2c_smbus;
    if (request == I2C_FUNCS)
        return shape::ulong_out;
    if (_IOC_DIR(request) != _IOC_NONE && _IOC_SIZE(request) > 0)
        return shape::buffer;
    return shape::value;
}

std::string request_name(unsigned long request)
{
    static const struct {
        unsigned long request;
        const char *name;
    } names[] = {
        {SPI_IOC_RD_MODE, "SPI_IOC_RD_MODE"},
        {SPI_IOC_WR_MODE, "SPI_IOC_WR_MODE"},
        {SPI_IOC_RD_LSB_FIRST, "SPI_IOC_RD_LSB_FIRST"},
        {SPI_IOC_WR_LSB_FIRST, "SPI_IOC_WR_LSB_FIRST"},
        {SPI_IOC_RD_BITS_PER_WORD, "SPI_IOC_RD_BITS_PER_WORD"},
        {SPI_IOC_WR_BITS_PER_WORD, "SPI_IOC_WR_BITS_PER_WORD"},
        {SPI_IOC_RD_MAX_SPEED_HZ, "SPI_IOC_RD_MAX_SPEED_HZ"},
        {SPI_IOC_WR_MAX_SPEED_HZ, "SPI_IOC_WR_MAX_SPEED_HZ"},
        {SPI_IOC_RD_MODE32, "SPI_IOC_RD_MODE32"},
        {SPI_IOC_WR_MODE32, "SPI_IOC_WR_MODE32"},
        {I2C_RETRIES, "I2C_RETRIES"},
        {I2C_TIMEOUT, "I2C_TIMEOUT"},
        {I2C_SLAVE, "I2C_SLAVE"},
        {I2C_SLAVE_FORCE, "I2C_SLAVE_FORCE"},
        {I2C_TENBIT, "I2C_TENBIT"},
        {I2C_FUNCS, "I2C_FUNCS"},
        {I2C_RDWR, "I2C_RDWR"},
        {I2C_PEC, "I2C_PEC"},
        {I2C_SMBUS, "I2C_SMBUS"},
    };
    if (shape_of(request) == shape::spi)
        return "SPI_IOC_MESSAGE(" + std::to_string(_IOC_SIZE(request) / sizeof(spi_ioc_transfer)) + ")";
    for (const auto &n : names)
        if (n.request == request)
            return n.name;
    return "";
}

namespace {

/* The kernel refuses more I2C messages than this in one I2C_RDWR, and
 * larger argument sizes than these would be no device's. */
constexpr uint32_t kI2cRdwrMaxMsgs = 42;
constexpr size_t kMaxBytes = 65536;

const uint8_t *bytes_at(uint64_t address)
{
    return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
}

} // namespace

bool capture_call(unsigned long request, const void *arg, ioctl_call &c)
{
    c = ioctl_call{};
    c.request = request;
    c.how = shape_of(request);
    switch (c.how) {
    case shape::value:
        c.value = reinterpret_cast<uintptr_t>(arg);
        return true;
    case shape::buffer:
        if (arg == nullptr)
            return false;
        if ((_IOC_DIR(request) & _IOC_WRITE) != 0) {
            c.has_in = true;
            c.in.assign(static_cast<const uint8_t *>(arg), static_cast<const uint8_t *>(arg) + _IOC_SIZE(request));
        }
        return true;
    case shape::ulong_out:
        return arg != nullptr;
    case shape::spi: {
        if (arg == nullptr)
            return false;
        auto *x = static_cast<const spi_ioc_transfer *>(arg);
        size_t count = _IOC_SIZE(request) / sizeof(spi_ioc_transfer);
        size_t total = 0;
        for (size_t i = 0; i < count; i++) {
            spi_xfer s;
            s.len = x[i].len;
            s.speed_hz = x[i].speed_hz;
            s.delay_usecs = x[i].delay_usecs;
            s.bits_per_word = x[i].bits_per_word;
            s.cs_change = x[i].cs_change;
            s.tx_nbits = x[i].tx_nbits;
            s.rx_nbits = x[i].rx_nbits;
            s.word_delay_usecs = x[i].word_delay_usecs;
            total += s.len;
            if (total > kMaxBytes)
                return false;
            s.has_tx = x[i].tx_buf != 0;
            s.has_rx = x[i].rx_buf != 0;
            if (s.has_tx)
                s.tx.assign(bytes_at(x[i].tx_buf), bytes_at(x[i].tx_buf) + s.len);
            c.xfers.push_back(std::move(s));
        }
        return true;
    }
    case shape::i2c_rdwr: {
        auto *rdwr = static_cast<const i2c_rdwr_ioctl_data *>(arg);
        if (rdwr == nullptr || rdwr->msgs == nullptr || rdwr->nmsgs == 0 || rdwr->nmsgs > kI2cRdwrMaxMsgs)
            return false;
        for (uint32_t i = 0; i < rdwr->nmsgs; i++) {
            const i2c_msg &m = rdwr->msgs[i];
            i2c_part part;
            part.addr = m.addr;
            part.flags = m.flags;
            part.len = m.len;
            if ((m.flags & I2C_M_RD) == 0 && m.len > 0) {
                if (m.buf == nullptr)
                    return false;
                part.data.assign(m.buf, m.buf + m.len);
            }
            c.msgs.push_back(std::move(part));
        }
        return true;
    }
    case shape::i2c_smbus: {
        auto *s = static_cast<const i2c_smbus_ioctl_data *>(arg);
        if (s == nullptr)
            return false;
        c.smbus_read_write = s->read_write;
        c.smbus_command = s->command;
        c.smbus_size = s->size;
        if (s->data != nullptr && s->read_write == I2C_SMBUS_WRITE) {
            c.has_in = true;
            auto *d = reinterpret_cast<const uint8_t *>(s->data);
            c.in.assign(d, d + sizeof *s->data);
        }
        c.has_out = s->data != nullptr && s->read_write == I2C_SMBUS_READ;
        return true;
    }
    }
    return false;
}

void capture_result(ioctl_call &c, const void *arg, int result, int error)
{
    c.result = result;
    c.error = result < 0 ? error : 0;
    if (result < 0)
        return;
    switch (c.how) {
    case shape::buffer:
        if ((_IOC_DIR(c.request) & _IOC_READ) != 0) {
            c.has_out = true;
            c.out.assign(static_cast<const uint8_t *>(arg), static_cast<const uint8_t *>(arg) + _IOC_SIZE(c.request));
        }
        break;
    case shape::ulong_out:
        c.value = *static_cast<const unsigned long *>(arg);
        break;
    case shape::spi: {
        auto *x = static_cast<const spi_ioc_transfer *>(arg);
        for (size_t i = 0; i < c.xfers.size(); i++)
            if (c.xfers[i].has_rx)
                c.xfers[i].rx.assign(bytes_at(x[i].rx_buf), bytes_at(x[i].rx_buf) + c.xfers[i].len);
        break;
    }
    case shape::i2c_rdwr: {
        auto *rdwr = static_cast<const i2c_rdwr_ioctl_data *>(arg);
        for (size_t i = 0; i < c.msgs.size(); i++)
            if ((c.msgs[i].flags & I2C_M_RD) != 0 && c.msgs[i].len > 0 && rdwr->msgs[i].buf != nullptr)
                c.msgs[i].data.assign(rdwr->msgs[i].buf, rdwr->msgs[i].buf + c.msgs[i].len);
        break;
    }
    case shape::i2c_smbus: {
        auto *s = static_cast<const i2c_smbus_ioctl_data *>(arg);
        if (c.has_out) {
            auto *d = reinterpret_cast<const uint8_t *>(s->data);
            c.out.assign(d, d + sizeof *s->data);
        }
        break;
    }
    case shape::value:
        break;
    }
}

int answer_call(const ioctl_call &r, void *arg)
{
    if (r.result >= 0) {
        switch (r.how) {
        case shape::buffer:
            if (r.has_out && r.out.size() == _IOC_SIZE(r.request))
                memcpy(arg, r.out.data(), r.out.size());
            break;
        case shape::ulong_out:
            *static_cast<unsigned long *>(arg) = static_cast<unsigned long>(r.value);
            break;
        case shape::spi: {
            auto *x = static_cast<spi_ioc_transfer *>(arg);
            for (size_t i = 0; i < r.xfers.size(); i++)
                if (x[i].rx_buf != 0 && r.xfers[i].rx.size() == x[i].len)
                    memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(x[i].rx_buf)), r.xfers[i].rx.data(),
                           x[i].len);
            break;
        }
        case shape::i2c_rdwr: {
            auto *rdwr = static_cast<i2c_rdwr_ioctl_data *>(arg);
            for (size_t i = 0; i < r.msgs.size(); i++)
                if ((r.msgs[i].flags & I2C_M_RD) != 0 && r.msgs[i].data.size() == rdwr->msgs[i].len)
                    memcpy(rdwr->msgs[i].buf, r.msgs[i].data.data(), r.msgs[i].data.size());
            break;
        }
        case shape::i2c_smbus: {
            auto *s = static_cast<i2c_smbus_ioctl_data *>(arg);
            if (r.has_out && s->data != nullptr && r.out.size() == sizeof *s->data)
                memcpy(s->data, r.out.data(), r.out.size());
            break;
        }
        case shape::value:
            break;
        }
    }
    errno = r.result < 0 ? r.error : 0;
    return r.result;
}

namespace {

std::vector<uint8_t> be(uint64_t v, int bytes)
{
    std::vector<uint8_t> out(static_cast<size_t>(bytes));
    for (int i = bytes - 1; i >= 0; i--, v >>= 8)
        out[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    return out;
}

/* Compares one field; true (with d filled) when it differs. */
bool field(difference &d, const std::string &what, std::vector<uint8_t> expected, std::vector<uint8_t> received)
{
    if (expected == received)
        return false;
    d.what = what;
    d.expected = std::move(expected);
    d.received = std::move(received);
    return true;
}

bool number(difference &d, const std::string &what, uint64_t expected, uint64_t received, int bytes)
{
    return field(d, what, be(expected, bytes), be(received, bytes));
}

} // namespace

bool calls_differ(const ioctl_call &e, const ioctl_call &r, difference &d)
{
    if (number(d, "request", e.request, r.request, 4))
        return true;
    switch (e.how) {
    case shape::value:
        return number(d, "argument", e.value, r.value, 8);
    case shape::buffer:
    case shape::ulong_out:
        return field(d, "argument", e.in, r.in);
    case shape::spi:
        for (size_t i = 0; i < e.xfers.size() && i < r.xfers.size(); i++) {
            const spi_xfer &a = e.xfers[i], &b = r.xfers[i];
            const std::string x = "transfer " + std::to_string(i) + " ";
            if (number(d, x + "len", a.len, b.len, 4) || number(d, x + "speed_hz", a.speed_hz, b.speed_hz, 4) ||
                number(d, x + "bits_per_word", a.bits_per_word, b.bits_per_word, 1) ||
                number(d, x + "delay_usecs", a.delay_usecs, b.delay_usecs, 2) ||
                number(d, x + "cs_change", a.cs_change, b.cs_change, 1) ||
                number(d, x + "tx_nbits", a.tx_nbits, b.tx_nbits, 1) ||
                number(d, x + "rx_nbits", a.rx_nbits, b.rx_nbits, 1) ||
                number(d, x + "word_delay_usecs", a.word_delay_usecs, b.word_delay_usecs, 1) ||
                number(d, x + "tx_buf given", a.has_tx, b.has_tx, 1) ||
                number(d, x + "rx_buf given", a.has_rx, b.has_rx, 1) || field(d, x + "tx", a.tx, b.tx))
                return true;
        }
        return false; /* the request's size holds the count */
    case shape::i2c_rdwr:
        if (number(d, "nmsgs", e.msgs.size(), r.msgs.size(), 4))
            return true;
        for (size_t i = 0; i < e.msgs.size(); i++) {
            const i2c_part &a = e.msgs[i], &b = r.msgs[i];
            const std::string m = "message " + std::to_string(i) + " ";
            if (number(d, m + "addr", a.addr, b.addr, 2) || number(d, m + "flags", a.flags, b.flags, 2) ||
                number(d, m + "len", a.len, b.len, 2))
                return true;
            if ((a.flags & I2C_M_RD) == 0 && field(d, m + "data", a.data, b.data))
                return true;
        }
        return false;
    case shape::i2c_smbus:
        return number(d, "read_write", e.smbus_read_write, r.smbus_read_write, 1) ||
               number(d, "command", e.smbus_command, r.smbus_command, 1) ||
               number(d, "size", e.smbus_size, r.smbus_size, 4) || field(d, "data", e.in, r.in);
    }
    return false;
}

/* ================================================================ lines */

namespace {

std::string time_text(int64_t t_us)
{
    char buf[40];
    snprintf(buf, sizeof buf, "%lld.%06lld", static_cast<long long>(t_us / 1000000),
             static_cast<long long>(t_us % 1000000));
    return buf;
}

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
