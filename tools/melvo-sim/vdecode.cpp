/*
 * The decoder of the board's traffic (vdecode.h).
 *
 * An MCU message is a 4-byte header (id, big-endian payload size, type) and
 * its payload. A REQ_MULTIPLE_SPI carries records end to end: a transfer
 * (type 1: id, 1, device selector, big-endian length N, N bytes) or a
 * read-modify-write (type 2: id, 2, address, mask, bits). On device
 * selector 0 the bytes begin with the mux target: target 0 is the
 * concentrator (address high byte with bit 7 set for a write, low byte,
 * the data), any other a radio behind the multiplexer, a drenn over the
 * MCU (opcode, parameters). Device selector 1 is the kesto (opcode,
 * parameters). The acknowledge answers record for record, with the SPI
 * status and, for a transfer, the N bytes clocked back where the sent bytes
 * were.
 */
#include "vdecode.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <linux/i2c.h>
#include <map>

namespace vdecode {

namespace {

// Shows at most `limit` bytes, parted by spaces, and then the full count, so a long burst stays on
// one line: 70 bytes print as the first 64 followed by " ... (70 bytes)". With n at 0 the result
// is empty and p is not read.
std::string hexs(const uint8_t *p, size_t n, size_t limit = 64)
{
    std::string out;
    // Four chars fit the longest piece exactly: a space, two digits and the closing zero.
    char b[4];
    for (size_t i = 0; i < n && i < limit; i++) {
        snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
        out += b;
    }
    if (n > limit)
        out += " ... (" + std::to_string(n) + " bytes)";
    return out;
}

// The format must hold a single conversion with the ll length (%llu, %02llx), since the argument
// is always passed as unsigned long long whatever the caller's type. The buffer cuts the result at
// 63 characters, so it suits short fixed phrases, not names or paths.
std::string fmt(const char *format, unsigned long long a)
{
    char b[64];
    snprintf(b, sizeof b, format, a);
    return b;
}

unsigned be16(const uint8_t *p)
{
    return (static_cast<unsigned>(p[0]) << 8) | p[1];
}

// Each byte is widened before its shift: a plain uint8_t becomes a signed int, and 0x80 shifted by
// 24 would not fit in it.
uint32_t be32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Gives null for a type it does not know; header_text then prints the number instead.
const char *request_type_name(uint8_t type)
{
    static const char *const names[] = {"REQ_PING",  "REQ_GET_STATUS", "REQ_BOOTLOADER_MODE", "REQ_RESET",
                                        "REQ_WRITE_GPIO", "REQ_SPI", "REQ_MULTIPLE_SPI"};
    return type < 7 ? names[type] : nullptr;
}

// An acknowledge type is the request's type plus 0x40, so 0x46 picks entry 6, ACK_MULTIPLE_SPI.
// Anything outside 0x40 to 0x46 gives null, as above.
const char *ack_type_name(uint8_t type)
{
    static const char *const names[] = {"ACK_PING",  "ACK_GET_STATUS", "ACK_BOOTLOADER_MODE", "ACK_RESET",
                                        "ACK_WRITE_GPIO", "ACK_SPI", "ACK_MULTIPLE_SPI"};
    return type >= 0x40 && type < 0x47 ? names[type - 0x40] : nullptr;
}

// Unlike the two lookups above this one does not return null, because mcu_ack appends the result
// straight to a string.
const char *spi_status_name(uint8_t status)
{
    static const char *const names[] = {"SPI_STATUS_OK", "SPI_STATUS_FAIL", "SPI_STATUS_WRONG_PARAM",
                                        "SPI_STATUS_TIMEOUT"};
    return status < 4 ? names[status] : "SPI_STATUS_UNKNOWN";
}

/* The kesto's commands that the board answers or that the bring-up,
 * listen-before-talk and scan send. */
const char *kesto_command_name(uint8_t op)
{
    switch (op) {
    case 0x0D: return "WRITE_REGISTER";
    case 0x1D: return "READ_REGISTER";
    case 0x17: return "GET_ERRORS";
    case 0x80: return "SET_STANDBY";
    case 0x82: return "SET_RX";
    case 0x86: return "SET_FREQUENCY";
    case 0x8A: return "SET_PACKET_TYPE";
    case 0x8B: return "SET_MODULATION";
    case 0x8C: return "SET_PACKET_PARAMS";
    case 0x8F: return "SET_BUFFER_BASE";
    case 0x98: return "CALIBRATE_IMAGE";
    case 0x9A: return "LBT_START";
    case 0x9B: return "SCAN_START";
    case 0xC0: return "GET_STATUS";
    case 0xC1: return "LBT_STOP";
    case 0xD9: return "PATCH_END";
    default: return nullptr;
    }
}

// `rx` is null when nothing came back; otherwise it must hold n bytes, lined up with the sent
// ones, because it is indexed by positions in p.
std::string kesto_frame(const uint8_t *p, size_t n, const uint8_t *rx)
{
    if (n == 0)
        return "kesto (empty)";
    const char *name = kesto_command_name(p[0]);
    std::string out = "kesto " + (name ? std::string(name) + " (" + fmt("0x%02llx", p[0]) + ")" : fmt("0x%02llx", p[0]));
    // Register frames carry a 16-bit address after the opcode. In a read, the byte clocked at
    // index 3 is skipped and values start at index 4, so a 6-byte read shows two values and a
    // 4-byte one shows none. A frame too short for the address goes to the general form below.
    if ((p[0] == 0x0D || p[0] == 0x1D) && n >= 3) {
        out += fmt(" 0x%04llx", be16(p + 1));
        if (p[0] == 0x0D && n > 3)
            out += " = " + hexs(p + 3, n - 3);
        if (p[0] == 0x1D && rx != nullptr && n > 4)
            out += " -> " + hexs(rx + 4, n - 4);
        return out;
    }
    if (n > 1)
        out += " " + hexs(p + 1, n - 1);
    // The byte clocked back during the opcode is left out, so the reply shown lines up with the
    // parameters.
    if (rx != nullptr && n > 1)
        out += " -> " + hexs(rx + 1, n - 1);
    return out;
}

/* A frame behind the multiplexer: the concentrator at mux target 0, a
 * radio elsewhere (a register frame of 3 bytes, or a command). */
std::string mux_frame(const uint8_t *p, size_t n, const uint8_t *rx, bool over_mcu)
{
    if (n == 0)
        return "(empty)";
    const uint8_t mux = p[0];
    // The minimum of 4 bytes also keeps n - first below from wrapping under zero, since `first` is
    // at most 4.
    if (mux == 0 && n >= 4) {
        /* A write carries its data after the address; a read clocks one
         * byte more before the values come back. */
        const unsigned address = be16(p + 1) & 0x7FFF;
        const bool write = (p[1] & 0x80) != 0;
        // Index of the first data byte. Sent 00 80 20 aa is a write to 0x0020 with its data at
        // index 3, shown as "= aa"; sent 00 00 20 00 00 is a read of the same address, and its one
        // value is rx[4].
        const size_t first = write ? 3 : 4;
        std::string out = "concentrator " + std::string(write ? "write " : "read ") + fmt("0x%04llx", address);
        if (n - first > 1)
            out += fmt(" x%llu", n - first);
        if (write)
            out += " = " + hexs(p + first, n - first);
        else if (rx != nullptr && n > first)
            out += " -> " + hexs(rx + first, n - first);
        return out;
    }
    // The same three bytes mean different things on the two routes. 01 86 2a on a spidev node is a
    // register write, "radio at mux 1 write 0x06 = 2a"; over the MCU it is opcode 0x86 with the
    // one parameter 2a.
    if (!over_mcu && n == 3) {
        const bool write = (p[1] & 0x80) != 0;
        std::string out = fmt("radio at mux %llu ", mux) + (write ? "write " : "read ") + fmt("0x%02llx", p[1] & 0x7F);
        if (write)
            out += fmt(" = %02llx", p[2]);
        else if (rx != nullptr)
            out += fmt(" -> %02llx", rx[2]);
        return out;
    }
    std::string out = fmt("drenn at mux %llu", mux);
    if (n >= 2)
        out += fmt(" command 0x%02llx", p[1]) + fmt(" with %llu parameter byte", n - 2) + (n - 2 == 1 ? "" : "s");
    if (n > 2)
        out += ": " + hexs(p + 2, n - 2);
    // Skips what was clocked back under the mux target and the opcode.
    if (rx != nullptr && n > 2)
        out += " -> " + hexs(rx + 2, n - 2);
    return out;
}

// One request record, as a view: `data` points into the message it was cut from and owns nothing,
// so that message must outlive the record and stay unchanged.
struct record {
    uint8_t id = 0, type = 0, device = 0;
    const uint8_t *data = nullptr;
    size_t len = 0;     /* type 1: the bytes; type 2: the 4 bytes after the type */
    size_t size = 0;    /* bytes the record takes */
    bool whole = false; /* all its bytes are there */
};

/* The request records, end to end. */
std::vector<record> request_records(const uint8_t *p, size_t n)
{
    std::vector<record> out;
    // A record needs at least its id and type; a single byte left at the end is not listed.
    for (size_t at = 0; at + 2 <= n;) {
        record r;
        r.id = p[at];
        r.type = p[at + 1];
        if (r.type == 1 && at + 5 <= n) {
            r.device = p[at + 2];
            r.len = be16(p + at + 3);
            r.data = p + at + 5;
            r.size = 5 + r.len;
        } else if (r.type == 2) {
            r.data = p + at + 2;
            r.len = 4;
            r.size = 6;
        } else {
            // An unknown type tells no length, so the record takes the rest of the message.
            r.size = n - at;
        }
        r.whole = at + r.size <= n;
        // A record cut short keeps its full `size` but has `len` trimmed to the bytes present, so
        // readers of `data` stay inside the message. With N = 10 and only 3 bytes there, size is
        // 15 and len is 3.
        if (!r.whole)
            r.len = r.data != nullptr && p + n > r.data ? static_cast<size_t>(p + n - r.data) : 0;
        out.push_back(r);
        // After a cut or unknown record there is no telling where the next one would start.
        if (!r.whole || (r.type != 1 && r.type != 2))
            break;
        at += r.size;
    }
    return out;
}

// Puts a request record in words. A request has no bytes clocked back, hence the null rx. The test
// for len 4 guards the reads up to data[3]: a read-modify-write cut short is named by its type
// number only.
std::string request_record_text(const record &r)
{
    std::string out = fmt("[%llu] ", r.id);
    if (r.type == 1)
        out += r.device == 0 ? mux_frame(r.data, r.len, nullptr, true)
               : r.device == 1 ? kesto_frame(r.data, r.len, nullptr)
                               : fmt("device %llu: ", r.device) + hexs(r.data, r.len);
    else if (r.type == 2 && r.len == 4)
        out += fmt("concentrator read-modify-write 0x%04llx", be16(r.data)) + fmt(" mask %02llx", r.data[2]) +
               fmt(" bits %02llx", r.data[3]);
    else
        out += fmt("record type 0x%02llx", r.type);
    if (!r.whole)
        out += " (cut short)";
    return out;
}

// Needs a message of at least 4 bytes, which both callers check first.
std::string header_text(const std::vector<uint8_t> &m, const char *name)
{
    std::string out = name ? name : fmt("type 0x%02llx", m[3]);
    out += fmt(" id 0x%02llx", m[0]);
    const size_t size = be16(&m[1]);
    // The payload size is mentioned only when the header and the message disagree: 10 bytes under
    // a header that says 16 gives "(10 of 16 payload bytes)".
    if (m.size() - 4 != size)
        out += " (" + std::to_string(m.size() - 4) + " of " + std::to_string(size) + " payload bytes)";
    return out;
}

std::string records_text(const std::vector<record> &records)
{
    std::string out = ", " + std::to_string(records.size()) + (records.size() == 1 ? " record:" : " records:");
    for (const record &r : records)
        out += " " + request_record_text(r) + ";";
    // Drops the last ";". With no records it drops the ":" instead, leaving ", 0 records".
    out.pop_back();
    return out;
}

} // namespace

std::string mcu_request(const std::vector<uint8_t> &m)
{
    // The type at m[3] and the size at m[1] and m[2] are read below, so a shorter message is shown
    // as plain bytes.
    if (m.size() < 4)
        return "incomplete header: " + hexs(m.data(), m.size());
    std::string out = header_text(m, request_type_name(m[3]));
    const uint8_t *p = m.data() + 4;
    const size_t n = m.size() - 4;
    // A payload too short for the three fields falls through to the plain bytes at the end.
    if (m[3] == 0x04 && n >= 3)
        return out + fmt(": port %llu", p[0]) + fmt(", pin %llu", p[1]) + fmt(", value %llu", p[2]);
    if (m[3] == 0x06)
        return out + records_text(request_records(p, n));
    if (n > 0)
        out += ": " + hexs(p, n);
    return out;
}

// Answer records are paired with request records by position, not by id. What an answer's bytes
// mean comes from the request: the acknowledge itself holds neither device selector nor opcode.
std::string mcu_ack(const std::vector<uint8_t> &m, const std::vector<uint8_t> &request)
{
    if (m.size() < 4)
        return "incomplete header: " + hexs(m.data(), m.size());
    std::string out = header_text(m, ack_type_name(m[3]));
    const uint8_t *p = m.data() + 4;
    const size_t n = m.size() - 4;
    // The 21 bytes are three big-endian words of identity (12) and then 9 characters of version,
    // which are taken by count and need no closing zero.
    if (m[3] == 0x40 && n >= 21) {
        std::string version(reinterpret_cast<const char *>(p + 12), 9);
        char id[40];
        snprintf(id, sizeof id, "%08X %08X %08X", be32(p), be32(p + 4), be32(p + 8));
        return out + ": version " + version + ", identity " + id;
    }
    if (m[3] == 0x41 && n >= 6) {
        // Signed hundredths of a degree: 0x09C4 is 2500 and prints as 25.00 C, 0xFF38 is -200 and
        // prints as -2.00 C. Without the cast to int16_t the latter would read 653.36.
        const auto centi = static_cast<int16_t>(be16(p + 4));
        char t[32];
        snprintf(t, sizeof t, "%.2f C", centi / 100.0);
        return out + ": time " + std::to_string(be32(p)) + " ms, temperature " + t;
    }
    if (m[3] == 0x44 && n >= 1)
        return out + fmt(": GPIO status %llu", p[0]) + (p[0] == 0 ? " (done)" : " (failed)");
    if (m[3] != 0x46) {
        if (n > 0)
            out += ": " + hexs(p, n);
        return out;
    }
    // Stays empty when the request is unknown or of another type; transfers are then listed with
    // their raw bytes. The records point into `request`, which lives through this call.
    std::vector<record> asked;
    if (request.size() > 4 && request[3] == 0x06)
        asked = request_records(request.data() + 4, request.size() - 4);
    size_t count = 0;
    std::string list;
    // `at` walks the bytes and `k` the matching request record. Id, type and status must be there
    // for a record to be listed.
    for (size_t at = 0, k = 0; at + 3 <= n; k++) {
        const uint8_t id = p[at], type = p[at + 1], status = p[at + 2];
        size_t len = 0;
        if (type == 1 && at + 5 <= n)
            len = be16(p + at + 3);
        // A transfer's answer is 5 bytes plus its data; other types are stepped over as 5 bytes. A
        // size past the end of the message simply ends the loop.
        const size_t size = type == 1 ? 5 + len : 5;
        list += " " + fmt("[%llu] ", id) + spi_status_name(status);
        // The answer must be whole and as long as the bytes sent, because the frame functions
        // index rx by the sent length. A request record that was cut short has a trimmed len, so
        // it does not match here and the raw bytes are shown.
        if (type == 1 && k < asked.size() && asked[k].type == 1 && at + size <= n && asked[k].len == len) {
            const record &r = asked[k];
            const uint8_t *rx = p + at + 5;
            // For a concentrator write the status alone is listed, since the bytes clocked back
            // hold no register value. A kesto register write is likewise cut to its opcode and
            // address, so the data already shown with the request is not repeated.
            if (r.device == 0 && !(r.len >= 4 && r.data[0] == 0 && (r.data[1] & 0x80)))
                list += ", " + mux_frame(r.data, r.len, rx, true);
            else if (r.device == 1 && r.len > 0 && r.data[0] == 0x0D)
                list += ", " + kesto_frame(r.data, std::min<size_t>(r.len, 3), nullptr);
            else if (r.device == 1)
                list += ", " + kesto_frame(r.data, r.len, rx);
        } else if (type == 1 && len > 0 && at + size <= n) {
            list += ", " + hexs(p + at + 5, len);
        } else if (type != 1 && type != 2) {
            list += fmt(" (record type 0x%02llx)", type);
        }
        // An unknown type is still listed and counted before the loop stops, its length being
        // unknown.
        list += ";";
        count++;
        if (type != 1 && type != 2)
            break;
        at += size;
    }
    out += ", " + std::to_string(count) + (count == 1 ? " record:" : " records:") + list;
    // Takes off the last ";", which is there only when a record was listed.
    if (!list.empty())
        out.pop_back();
    return out;
}

// Works on a copy, so the unanswered form can wipe every result field and then share the
// formatting below with the answered one.
std::string ioctl_call(const vtrace::ioctl_call &given, bool answered)
{
    vtrace::ioctl_call c = given;
    if (!answered) {
        for (vtrace::spi_xfer &x : c.xfers)
            x.has_rx = false;
        c.has_out = false;
        // A negative result also holds back the values that the cases below print only on success.
        c.result = -1;
        c.error = 0;
    }
    std::string name = vtrace::request_name(c.request);
    std::string out = name.empty() ? fmt("ioctl 0x%llx", c.request) : name;
    switch (c.how) {
    case vtrace::shape::spi:
        for (size_t i = 0; i < c.xfers.size(); i++) {
            const vtrace::spi_xfer &x = c.xfers[i];
            out += i ? "; " : ": ";
            out += "len " + std::to_string(x.len) + ", " + std::to_string(x.speed_hz) + " Hz, " +
                   std::to_string(x.bits_per_word) + " bits";
            // The reply is passed on only when the call succeeded and it is as long as what was
            // sent, as the frame functions need.
            const uint8_t *rx = x.has_rx && x.rx.size() == x.tx.size() && c.result >= 0 ? x.rx.data() : nullptr;
            if (x.has_tx && !x.tx.empty()) {
                // A spidev frame does not say which chip it is for, so the first byte decides: 0
                // to 2 is taken as a mux target, anything higher as a kesto opcode, the lowest
                // named one being 0x0D.
                std::string frame = x.tx[0] <= 2 ? mux_frame(x.tx.data(), x.tx.size(), rx, false)
                                                 : kesto_frame(x.tx.data(), x.tx.size(), rx);
                out += ", " + frame;
            } else if (x.has_rx && c.result >= 0) {
                out += ", rx " + hexs(x.rx.data(), x.rx.size());
            }
        }
        break;
    case vtrace::shape::i2c_rdwr:
        for (size_t i = 0; i < c.msgs.size(); i++) {
            const vtrace::i2c_part &m = c.msgs[i];
            // One I2C_RDWR call can mix directions, so each message is told by its own flag.
            const bool read = (m.flags & I2C_M_RD) != 0;
            out += i ? "; " : ": ";
            out += fmt("addr 0x%02llx ", m.addr) + (read ? "read " : "write ") + std::to_string(m.len) +
                   (m.len == 1 ? " byte" : " bytes");
            if (!m.data.empty())
                out += (read ? " -> " : " ") + hexs(m.data.data(), m.data.size());
        }
        break;
    case vtrace::shape::i2c_smbus:
        out += std::string(c.smbus_read_write ? ": read" : ": write") + fmt(" command 0x%02llx", c.smbus_command) +
               fmt(" size %llu", c.smbus_size);
        break;
    case vtrace::shape::value:
        out += fmt(" 0x%llx", c.value);
        break;
    case vtrace::shape::ulong_out:
        // The value is something the call gives back, so it is shown only when the call succeeded.
        if (c.result >= 0)
            out += fmt(" -> 0x%llx", c.value);
        break;
    case vtrace::shape::buffer:
        /* The spidev settings: a mode, a word size, a speed in Hz. */
        if (c.has_in && c.in.size() == 4 && name.size() > 3 && name.compare(name.size() - 3, 3, "_HZ") == 0) {
            // The four bytes are put together low byte first: 00 12 7a 00 is 0x007A1200, shown as
            // 8000000. The top byte is widened before its shift so that it cannot reach the sign
            // bit of an int.
            out += " " + std::to_string(c.in[0] | (c.in[1] << 8) | (c.in[2] << 16) | (static_cast<uint32_t>(c.in[3]) << 24));
            break;
        }
        // One-byte settings read better in decimal: a word size of 8 shows as "8", not "08".
        if (c.has_in && c.in.size() == 1 && name.rfind("SPI_IOC_WR_", 0) == 0) {
            out += " " + std::to_string(c.in[0]);
            break;
        }
        if (c.has_in && !c.in.empty())
            out += " " + hexs(c.in.data(), c.in.size());
        if (c.has_out && !c.out.empty() && c.result >= 0)
            out += " -> " + hexs(c.out.data(), c.out.size());
        break;
    }
    if (!answered)
        return out;
    out += ": result " + std::to_string(c.result);
    // Gives the symbolic name, as in "result -1 (EIO)". strerrorname_np is a GNU extension of the
    // C library.
    if (c.result < 0 && c.error != 0)
        out += std::string(" (") + strerrorname_np(c.error) + ")";
    return out;
}

namespace {

std::string offset(int64_t t_us)
{
    return "+" + vtrace::time_text(t_us);
}

/* The serial bytes of one port, cut into messages each way. */
struct port_state {
    // One cutter for each direction, since the chunks of the two interleave in the trace and each
    // may end in the middle of a message.
    vtrace::mcu_cutter to_mcu, to_host;
    // The latest whole request sent to this port, empty until there is one; mcu_ack reads the next
    // acknowledges against it.
    std::vector<uint8_t> last_request;
};

} // namespace

namespace {

// Bytes from 0x80 up count as plain, so UTF-8 names stay readable. An empty word does not, or it
// would vanish from the command line; shell_word turns it into ''.
bool plain_word(const std::string &w)
{
    if (w.empty())
        return false;
    for (unsigned char c : w)
        if (!isalnum(c) && strchr("%+,-./:=@_", c) == nullptr && c < 0x80)
            return false;
    return true;
}

bool has_control_byte(const std::string &w)
{
    for (unsigned char c : w)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

std::string shell_word(const std::string &w)
{
    // The second test is not redundant: strchr also finds the closing zero of its list, so
    // plain_word lets a zero byte through and only has_control_byte catches it.
    if (plain_word(w) && !has_control_byte(w))
        return w;
    if (!has_control_byte(w)) {
        std::string out = "'";
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds \' and
        // opens it again: it's becomes 'it'\''s'.
        for (char c : w)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }
    std::string out = "$'";
    for (unsigned char c : w) {
        char b[8];
        if (c < 0x20 || c == 0x7f) {
            // Always two digits, the most that bash reads after \x, so a hex letter that follows
            // is not taken into the escape: byte 1 and then "a" gives \x01a.
            snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else if (c == '\'' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

} // namespace

std::string shell_words(const std::vector<std::string> &argv)
{
    std::string out;
    // An empty `out` marks the first word. This holds because shell_word gives at least '' for any
    // argument.
    for (const std::string &a : argv)
        out += (out.empty() ? "" : " ") + shell_word(a);
    return out;
}

// Goes through the events in recorded order. Hang-ups and ioctls print at once; serial chunks go
// through the port's cutters and print only when a message is whole.
void print_trace(const vtrace::trace &t, FILE *out)
{
    const std::string argv = shell_words(t.head.argv);
    fprintf(out, "trace of %s, started %s\n", argv.empty() ? "(no program)" : argv.c_str(), t.head.start.c_str());
    // Keyed by device path, so several ports keep their half-read messages and last requests
    // apart.
    std::map<std::string, port_state> ports;
    for (const vtrace::event &e : t.events) {
        const std::string at = offset(e.t_us) + " " + e.dev;
        if (e.what == vtrace::kind::hangup) {
            fprintf(out, "%s hang-up\n", at.c_str());
            continue;
        }
        if (e.what == vtrace::kind::ioctl) {
            fprintf(out, "%s %s\n", at.c_str(), ioctl_call(e.call).c_str());
            continue;
        }
        port_state &p = ports[e.dev];
        const bool tx = e.what == vtrace::kind::tx;
        vtrace::mcu_cutter &cut = tx ? p.to_mcu : p.to_host;
        // A chunk may complete no message, one or several. Each one printed bears the time of the
        // chunk that completed it, not of its first byte.
        cut.feed(e.data.data(), e.data.size());
        std::vector<uint8_t> m;
        while (cut.next(m)) {
            if (tx) {
                fprintf(out, "%s > %s\n", at.c_str(), mcu_request(m).c_str());
                // Kept before later events are read, so the acknowledge that follows finds the
                // request it answers.
                p.last_request = m;
            } else {
                fprintf(out, "%s < %s\n", at.c_str(), mcu_ack(m, p.last_request).c_str());
            }
        }
    }
    // What the cutters still hold after the last event is shown, so bytes of a message broken off
    // at the end of the trace are not lost from the listing.
    for (const auto &entry : ports) {
        if (!entry.second.to_mcu.pending.empty())
            fprintf(out, "%s > %zu bytes of an unfinished request: %s\n", entry.first.c_str(),
                    entry.second.to_mcu.pending.size(),
                    hexs(entry.second.to_mcu.pending.data(), entry.second.to_mcu.pending.size()).c_str());
        if (!entry.second.to_host.pending.empty())
            fprintf(out, "%s < %zu bytes of an unfinished acknowledge: %s\n", entry.first.c_str(),
                    entry.second.to_host.pending.size(),
                    hexs(entry.second.to_host.pending.data(), entry.second.to_host.pending.size()).c_str());
    }
    if (t.ended)
        fprintf(out, "end: the program exited with status %d\n", t.status);
    else
        fprintf(out, "no end line: the recording was cut short\n");
}

} // namespace vdecode
