/*
 * The ioctls of a trace: an argument captured field by field with the bytes
 * it points at, a recorded answer given back into a caller's argument, and
 * the first thing in which two calls differ.
 */
#include "vtrace.h"
#include "vdev_ioctl.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>

namespace vtrace {

/* ================================================================ ioctls */

/* Each ioctl as the device-node layer describes it, shape for shape. */
static_assert(static_cast<int>(shape::spi) == static_cast<int>(vdev_ioctl::shape::spi) &&
              static_cast<int>(shape::ulong_out) == static_cast<int>(vdev_ioctl::shape::ulong_out));
shape shape_of(unsigned long request)
{
    return static_cast<shape>(vdev_ioctl::shape_of(request));
}

std::string request_name(unsigned long request)
{
    return vdev_ioctl::name_of(request);
}

namespace {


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
        if (s->data != nullptr && vdev_ioctl::smbus_data_in(*s)) {
            c.has_in = true;
            auto *d = reinterpret_cast<const uint8_t *>(s->data);
            c.in.assign(d, d + sizeof *s->data);
        }
        c.has_out = s->data != nullptr && vdev_ioctl::smbus_data_out(*s);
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


} // namespace vtrace
