// The acknowledge path as a sequence of calls: one input drives a run of
// register reads (1 to 40 bytes), PINGs, status reads, GPIO writes and bulk
// writes of both transports that share the bulk buffer, against an MCU that
// the input makes misbehave: answers of the wrong type or size, bad record
// status, ids or lengths, arbitrary payloads, payloads that carry a PING
// answer's look-alike, answers cut off, late or never sent, answers sent
// twice or stale copies of earlier ones (after the answer, or before it once
// the request has arrived), a PING answer copied late, an MCU that echoes
// request ids or one that does not, and requests cut by a full port,
// which the MCU waits to see whole. After each call a clean register read is
// made: it must return the register's value or fail, never other data as
// success, and the link must be back in step within three such reads. A bulk
// flush that returns 0 must have had every record its transport queued
// carried out by the MCU.
//
// The port is one end of a stream socket pair; the other end is the MCU. The
// harness is single-threaded: the MCU runs inside the library's writes to the
// port (this file takes the place of write and writev for that descriptor),
// so it answers each request as soon as it has it whole, and between calls it
// may send what nobody asked for (copies, late answers). A hang-up is followed
// by a fresh port, as a program reopens a board that went away.
//
// A PING answer is spoilt in its header, size or length, never in the MCU's
// identity: the link keeps the identity of the last PING answer it accepted
// and recognises its resynchronising PING's answer by it.
//
// Built with MCU_ACK_TIMEOUT_MS=1 and MCU_QUIET_MS=0: a silent MCU costs a
// millisecond, and a port is quiet as soon as the MCU has said its piece.
#include "kesto_usb.h"
#include "melvo_mcu.h"
#include "melvo_usb.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <set>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

const uint8_t IDENTITY[MCU_PING_PAYLOAD_SIZE] = {0xA5, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                                                  0xBB, 'V', '0', '0', '.', '0', '2', '.', '0', '6'};
const uint8_t NEVER_FUZZED = 0xA5;

int link_fd = -1; // the library's port; keeps its number across hang-ups
int mcu_fd = -1;

struct Input {
    const uint8_t *p = nullptr;
    size_t n = 0;
    bool empty() const { return n == 0; }
    uint8_t byte()
    {
        if (n == 0)
            return 0;
        n--;
        return *p++;
    }
};
Input in;
bool faulty = false; // whether the MCU misbehaves now (never during the clean reads)

uint8_t clean(uint8_t b)
{
    return b == NEVER_FUZZED ? (uint8_t)(b - 1) : b;
}

uint8_t reg_value(uint16_t address)
{
    return clean((uint8_t)((address * 31u + 7u) ^ (address >> 8)));
}

struct Request {
    uint8_t id;
    uint8_t type;
    bytes payload;
};

bytes inbox;                 // request bytes not yet whole
std::deque<Request> slow;    // requests the MCU answers later, in order
bytes late;                  // bytes the MCU sends before the next call
std::deque<bytes> sent;      // the last answers sent, for stale copies
bool port_full = false;      // the port takes no more bytes in this call
bool hung_up = false;        // the MCU's side is gone: it sends nothing more
bool echoes = false;         // the MCU answers with its request's id (else 0)
std::multiset<uint32_t> performed; // (address << 8 | value) written, and 0x1000000 | tag for kesto frames

void open_port()
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        abort();
    for (int fd : sv)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (link_fd < 0) {
        link_fd = sv[0];
    } else {
        dup2(sv[0], link_fd);
        close(sv[0]);
    }
    if (mcu_fd >= 0)
        close(mcu_fd);
    mcu_fd = sv[1];
    inbox.clear();
    slow.clear();
    late.clear();
    sent.clear();
    port_full = false;
    hung_up = false;
}

void send_to_host(const bytes &b)
{
    if (hung_up)
        return;
    size_t done = 0;
    while (done < b.size()) {
        const long n = syscall(SYS_write, mcu_fd, b.data() + done, b.size() - done);
        if (n <= 0)
            abort(); // the socket buffer holds far more than one call writes
        done += (size_t)n;
    }
}

// The answer a healthy MCU gives; performs the writes it carries.
bytes answer(const Request &r)
{
    bytes p;
    switch (r.type) {
    case REQ_PING:
        p.assign(IDENTITY, IDENTITY + sizeof IDENTITY);
        break;
    case REQ_GET_STATUS:
        p = {0, 1, 2, 3, 0x09, 0x2E};
        break;
    case REQ_WRITE_GPIO:
        p = {0};
        break;
    case REQ_MULTIPLE_SPI: {
        size_t pos = 0;
        while (pos + 5 <= r.payload.size()) {
            const uint8_t *rec = r.payload.data() + pos;
            if (rec[1] == SPI_RECORD_RMW) {
                p.insert(p.end(), {rec[0], SPI_RECORD_RMW, SPI_STATUS_OK, 0, 0});
                pos += 6;
                continue;
            }
            const size_t len = ((size_t)rec[3] << 8) | rec[4];
            if (pos + 5 + len > r.payload.size())
                break;
            p.insert(p.end(), {rec[0], SPI_RECORD_TRANSFER, SPI_STATUS_OK, rec[3], rec[4]});
            const uint8_t *frame = rec + 5;
            if (rec[2] == 1) { // the kesto's bus: one tag byte after the opcode
                if (len >= 2)
                    performed.insert(0x1000000u | frame[1]);
                p.insert(p.end(), len, 0);
                pos += 5 + len;
                continue;
            }
            const bool read = len >= 4 && (frame[1] & 0x80) == 0;
            const uint16_t address = len >= 3 ? (uint16_t)(((frame[1] & 0x7F) << 8) | frame[2]) : 0;
            if (!read && len == 4)
                performed.insert(((uint32_t)address << 8) | frame[3]);
            for (size_t i = 0; i < len; i++)
                p.push_back(read && i >= 4 ? reg_value((uint16_t)((address + i - 4) & 0x7FFF)) : 0);
            pos += 5 + len;
        }
        break;
    }
    default:
        break;
    }
    bytes a = {echoes ? r.id : (uint8_t)0, (uint8_t)(p.size() >> 8), (uint8_t)(p.size() & 0xFF), (uint8_t)(0x40 + r.type)};
    a.insert(a.end(), p.begin(), p.end());
    return a;
}

// Takes back the write that the first record of r carries.
void unperform(const Request &r)
{
    if (r.payload.size() < 7)
        return;
    const uint8_t *rec = r.payload.data();
    const uint8_t *frame = rec + 5;
    const size_t len = ((size_t)rec[3] << 8) | rec[4];
    uint32_t key = 0;
    if (rec[2] == 1 && len >= 2)
        key = 0x1000000u | frame[1];
    else if (rec[2] == 0 && len == 4 && (frame[1] & 0x80) != 0)
        key = ((uint32_t)(((frame[1] & 0x7F) << 8) | frame[2]) << 8) | frame[3];
    else
        return;
    auto it = performed.find(key);
    if (it != performed.end())
        performed.erase(it);
}

void set_size(bytes &a, size_t size)
{
    a[1] = (uint8_t)(size >> 8);
    a[2] = (uint8_t)(size & 0xFF);
}

// The answer to r as the input spoils it, appended to out; false when the
// MCU gives up on it (nothing more comes of it, or its rest comes late).
bool spoil(const Request &r, bytes &out)
{
    bytes a = answer(r);
    const uint8_t how = in.byte();
    const uint8_t k = in.byte();
    const size_t size = ((size_t)a[1] << 8) | a[2];
    switch (how % 16) {
    case 1: // wrong type
        a[3] = k;
        break;
    case 2: { // more bytes than due, announced
        const size_t grown = size + 1 + k % 64;
        for (size_t i = size; i < grown; i++)
            a.push_back(clean(in.byte()));
        set_size(a, grown);
        break;
    }
    case 3: { // fewer bytes than due, announced
        const size_t shrunk = size - (size > 0 ? 1 + k % size : 0);
        a.resize(MCU_HEADER_SIZE + shrunk);
        set_size(a, shrunk);
        break;
    }
    case 4: // the first record failed on the bus: its write did not happen
        if (r.type == REQ_MULTIPLE_SPI && size >= 5) {
            a[MCU_HEADER_SIZE + 2] = (uint8_t)(1 + k % 255);
            unperform(r);
        }
        break;
    case 5: // a record's id
        if (r.type == REQ_MULTIPLE_SPI && size >= 5)
            a[MCU_HEADER_SIZE] = (uint8_t)(a[MCU_HEADER_SIZE] + 1 + k % 255);
        break;
    case 6: // an arbitrary payload under a sound header (not the MCU's identity)
        if (r.type == REQ_PING)
            break;
        for (size_t i = MCU_HEADER_SIZE; i < a.size(); i++)
            a[i] = clean(in.byte());
        break;
    case 7: // never answered
        return false;
    case 8: // cut off; the rest lost
        a.resize(k % a.size());
        out.insert(out.end(), a.begin(), a.end());
        return false;
    case 9: // cut off; the rest comes before the next call
        late.insert(late.end(), a.begin() + (long)(k % a.size()), a.end());
        a.resize(k % a.size());
        out.insert(out.end(), a.begin(), a.end());
        return false;
    case 10: // a payload byte changed, announced size kept
        if (size > 0 && r.type != REQ_PING)
            a[MCU_HEADER_SIZE + k % size] = clean((uint8_t)(a[MCU_HEADER_SIZE + k % size] ^ in.byte()));
        break;
    case 11: // a PING answer's look-alike inside the payload
        if (r.type != REQ_PING && size >= MCU_HEADER_SIZE + MCU_PING_PAYLOAD_SIZE) {
            const size_t at = MCU_HEADER_SIZE + k % (size - MCU_HEADER_SIZE - MCU_PING_PAYLOAD_SIZE + 1);
            const uint8_t ping[MCU_HEADER_SIZE] = {in.byte(), 0, MCU_PING_PAYLOAD_SIZE, ACK_PING};
            memcpy(&a[at], ping, sizeof ping);
            memcpy(&a[at + MCU_HEADER_SIZE], IDENTITY, sizeof IDENTITY);
        }
        break;
    case 12: // the only record's transfer shortened, its length and the size adjusted: its last byte
             // was never clocked out
        if (r.type == REQ_MULTIPLE_SPI && size >= 6 && a[MCU_HEADER_SIZE + 1] == SPI_RECORD_TRANSFER &&
            a[MCU_HEADER_SIZE + 4] > 0 && size == 5 + (((size_t)a[MCU_HEADER_SIZE + 3] << 8) | a[MCU_HEADER_SIZE + 4])) {
            a[MCU_HEADER_SIZE + 4]--;
            a.erase(a.end() - 1);
            set_size(a, size - 1);
            unperform(r);
        }
        break;
    case 13: // the answer sent twice
        out.insert(out.end(), a.begin(), a.end());
        break;
    case 14: // a stale copy of an earlier answer first, once the request has arrived
        if (!sent.empty()) {
            const bytes &stale = sent[k % sent.size()];
            out.insert(out.end(), stale.begin(), stale.end());
        }
        break;
    case 15: // the answer again, before the next call (a PING answered twice, late)
        late.insert(late.end(), a.begin(), a.end());
        break;
    default:
        break;
    }
    out.insert(out.end(), a.begin(), a.end());
    return true;
}

// The MCU reads what came and answers every whole request.
void mcu_serve()
{
    uint8_t buf[8192];
    for (;;) {
        const long n = syscall(SYS_read, mcu_fd, buf, sizeof buf);
        if (n <= 0)
            break;
        inbox.insert(inbox.end(), buf, buf + n);
    }
    size_t pos = 0;
    bytes out;
    while (inbox.size() - pos >= MCU_HEADER_SIZE) {
        const size_t size = ((size_t)inbox[pos + 1] << 8) | inbox[pos + 2];
        if (size > MCU_MAX_PAYLOAD_SIZE) { // not a request: skip a byte
            pos++;
            continue;
        }
        if (inbox.size() - pos - MCU_HEADER_SIZE < size)
            break; // the MCU waits for the rest
        Request r;
        r.id = inbox[pos];
        r.type = inbox[pos + 3];
        r.payload.assign(inbox.begin() + (long)(pos + MCU_HEADER_SIZE),
                         inbox.begin() + (long)(pos + MCU_HEADER_SIZE + size));
        pos += MCU_HEADER_SIZE + size;
        if (faulty && (slow.size() > 0 || in.byte() % 8 == 0)) {
            slow.push_back(r); // busy: answered before the next call
            continue;
        }
        const size_t start = out.size();
        if (faulty)
            spoil(r, out);
        else {
            const bytes a = answer(r);
            out.insert(out.end(), a.begin(), a.end());
        }
        sent.emplace_back(out.begin() + (long)start, out.end());
        if (sent.size() > 4)
            sent.pop_front();
    }
    inbox.erase(inbox.begin(), inbox.begin() + (long)pos);
    if (!out.empty())
        send_to_host(out);
}

// The port as the library writes to it: a full port takes part of a request
// and then nothing more for the rest of the call.
ssize_t port_write(const struct iovec *iov, int count)
{
    if (port_full) {
        errno = EAGAIN;
        return -1;
    }
    bytes b;
    for (int i = 0; i < count; i++)
        b.insert(b.end(), (const uint8_t *)iov[i].iov_base, (const uint8_t *)iov[i].iov_base + iov[i].iov_len);
    size_t take = b.size();
    if (faulty && b.size() > 1 && in.byte() % 16 == 0) {
        take = 1 + in.byte() % (b.size() - 1);
        port_full = true;
    }
    size_t done = 0;
    while (done < take) {
        const long n = syscall(SYS_write, link_fd, b.data() + done, take - done);
        if (n <= 0)
            return n < 0 ? -1 : (ssize_t)done;
        done += (size_t)n;
    }
    mcu_serve();
    return (ssize_t)take;
}

// Before a call: what the MCU owes from before, and what nobody asked for.
void between_calls()
{
    port_full = false;
    bytes out = late;
    late.clear();
    while (!slow.empty()) {
        Request r = slow.front();
        slow.pop_front();
        spoil(r, out);
    }
    if (faulty) {
        const uint8_t extra = in.byte();
        if (extra % 8 == 1 && !sent.empty()) // a duplicate of the last answer
            out.insert(out.end(), sent.back().begin(), sent.back().end());
        if (extra % 8 == 2 && sent.size() >= 2) // a stale copy of the answer before it
            out.insert(out.end(), sent[sent.size() - 2].begin(), sent[sent.size() - 2].end());
    }
    if (!out.empty())
        send_to_host(out);
}

struct Result {
    int ret;
    bool right; // the data returned is the register's
};

enum Op { READ, PING, STATUS, GPIO, BULK };

std::vector<uint32_t> cnx_queued, kesto_queued; // records each transport queued since its last flush

bool all_performed(const std::vector<uint32_t> &records)
{
    for (uint32_t r : records)
        if (performed.count(r) == 0)
            return false;
    return true;
}

Result read_call(uint16_t address, uint16_t size)
{
    int fd = link_fd;
    uint8_t data[64] = {0};
    const int ret = cnx_usb_rb(&fd, 0, address, data, size);
    bool right = true;
    for (uint16_t i = 0; i < size; i++)
        right = right && data[i] == reg_value((uint16_t)((address + i) & 0x7FFF));
    return {ret, right};
}

Result bulk_call(uint16_t address)
{
    int fd = link_fd;
    cnx_usb_set_write_mode(1);
    kesto_usb_set_write_mode(1);
    const unsigned n = 1 + in.byte() % 6;
    for (unsigned i = 0; i < n; i++) {
        if (in.byte() % 2) {
            const uint16_t a = (uint16_t)((address + i) & 0x7FFF);
            const uint8_t v = in.byte();
            if (cnx_usb_w(&fd, 0, a, v) == 0)
                cnx_queued.push_back(((uint32_t)a << 8) | v);
        } else {
            const uint8_t tag = in.byte();
            if (kesto_usb_w(&fd, 0xC1, &tag, 1) == 0)
                kesto_queued.push_back(0x1000000u | tag);
        }
    }
    const bool kesto_first = in.byte() % 2;
    bool right = true;
    for (int side = 0; side < 2; side++) {
        if ((side == 0) == kesto_first) {
            const int r = kesto_usb_flush(&fd);
            if (r == 0 && !all_performed(kesto_queued))
                right = false; // a flush reported writes that never happened
            kesto_queued.clear();
        } else {
            const int r = cnx_usb_flush(&fd);
            if (r == 0 && !all_performed(cnx_queued))
                right = false;
            cnx_queued.clear();
        }
        between_calls();
    }
    return {0, right};
}

Result call(Op op, uint16_t address)
{
    int fd = link_fd;
    Result r{-1, true};
    switch (op) {
    case READ: return read_call(address, (uint16_t)(1 + in.byte() % 40));
    case PING: {
        mcu_ping_reply reply;
        r.ret = mcu_ping(fd, &reply);
        break;
    }
    case STATUS: {
        mcu_status_reply status;
        r.ret = mcu_get_status(fd, &status);
        break;
    }
    case GPIO: r.ret = mcu_gpio_write(fd, 0, 3, 1); break;
    case BULK: return bulk_call(address);
    }
    return r;
}

} // namespace

// The MCU lives behind the library's writes to its port.
extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    if (fd != link_fd || link_fd < 0)
        return (ssize_t)syscall(SYS_write, fd, buf, count);
    struct iovec iov = {const_cast<void *>(buf), count};
    return port_write(&iov, 1);
}

extern "C" ssize_t writev(int fd, const struct iovec *iov, int count)
{
    if (fd != link_fd || link_fd < 0)
        return (ssize_t)syscall(SYS_writev, fd, iov, count);
    return port_write(iov, count);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    signal(SIGPIPE, SIG_IGN);
    // The library's lines would drown the fuzzer's (MELVO_FUZZ_VERBOSE keeps them).
    if (getenv("MELVO_FUZZ_VERBOSE") != nullptr)
        setvbuf(stdout, nullptr, _IONBF, 0);
    else if (freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    open_port();
    mcu_link_reset();
    echoes = size > 0 && data[0] % 2 == 1;
    cnx_usb_set_write_mode(0);
    kesto_usb_set_write_mode(0);
    cnx_queued.clear();
    kesto_queued.clear();
    performed.clear();
    in = Input{data, size};
    faulty = false;
    // The link knows the MCU's identity from its first PING, as after cnx_usb_open.
    if (call(PING, 0).ret != 0)
        __builtin_trap();
    for (int steps = 0; !in.empty() && steps < 64; steps++) {
        const uint8_t op = in.byte();
        const uint16_t address = (uint16_t)(((in.byte() << 8) | in.byte()) & 0x7FFF);
        faulty = true;
        between_calls();
        const Result r = call((Op)(op % 5), address);
        if (getenv("MELVO_FUZZ_VERBOSE"))
            fprintf(stderr, "call %d: %d %s\n", op % 5, r.ret, r.right ? "right" : "WRONG");
        // (A faulty call's read data may be a lie the link cannot see: the
        // MCU's own bytes. Writes a flush reports as done must be done.)
        if (op % 5 == BULK && !r.right)
            __builtin_trap(); // writes never done taken as a success
        const bool hang_up = in.byte() % 32 == 0;
        between_calls();
        faulty = false;
        if (hang_up) {
            shutdown(mcu_fd, SHUT_WR);
            hung_up = true;
            (void)call(PING, 0);
            open_port();
            mcu_link_reset();
        }

        // A clean read: the register's value, or a failure; and the link
        // back in step within three of them.
        bool ok = false;
        for (int attempt = 0; attempt < 3 && !ok; attempt++) {
            const uint16_t at = (uint16_t)((address * 7u + 1u + (unsigned)attempt) & 0x7FFF);
            between_calls();
            const Result c = read_call(at, 1);
            if (getenv("MELVO_FUZZ_VERBOSE"))
                fprintf(stderr, "clean read %d: %d %s\n", attempt, c.ret, c.right ? "right" : "WRONG");
            if (c.ret == 0 && !c.right)
                __builtin_trap(); // wrong data taken as a success
            ok = c.ret == 0;
        }
        if (!ok)
            __builtin_trap(); // the link did not come back in step
    }
    return 0;
}
