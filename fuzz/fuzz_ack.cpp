// The acknowledge path as a sequence of exchanges: one input drives a run of
// register reads, PINGs, status reads and GPIO writes against an MCU that the
// input makes misbehave (answers of the wrong type or size, bad record status
// or ids, arbitrary payloads, answers cut off, late or never sent). After each
// exchange a clean register read is made, the MCU answering it as it should:
// it must return the register's value or fail, never other data as success,
// and the link must be back in step within a few such reads.
//
// The port is one end of a stream socket pair; the other end is the MCU. The
// harness is single-threaded, so each answer is written before the call that
// reads it: the harness knows which requests the call will send (a PING first
// while the link is out of step, then the call's own request) and checks
// afterwards that it sent exactly those. The MCU answers in order, at most
// once per request, and a hang-up is followed by a fresh port, as a program
// reopens a board that went away.
//
// A PING answer is spoilt in its header, size or length, never in the MCU's
// identity: the link keeps the identity of the last PING answer it accepted
// and recognises its resynchronising PING's answer by it, so an accepted
// answer with another identity would leave every later resynchronisation
// waiting for that one (until the port is opened afresh).
//
// Built with MCU_ACK_TIMEOUT_MS=1, so that a silent MCU costs a millisecond.
#include "melvo_mcu.h"
#include "melvo_usb.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The MCU's PING answer. Its first byte is one that no byte of the fuzzed
// content takes (see clean()): a real MCU's identity does not turn up inside
// a stale payload, and the link recognises its PING answer by it.
const uint8_t IDENTITY[MCU_PING_PAYLOAD_SIZE] = {0xA5, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                                                  0xBB, 'V', '0', '0', '.', '0', '2', '.', '0', '6'};
const uint8_t NEVER_FUZZED = 0xA5;

int link_fd = -1; // the library's port; keeps its number across hang-ups
int mcu_fd = -1;

struct Input {
    const uint8_t *p;
    size_t n;
    bool empty() const { return n == 0; }
    uint8_t byte()
    {
        if (n == 0)
            return 0;
        n--;
        return *p++;
    }
};

uint8_t clean(uint8_t b)
{
    return b == NEVER_FUZZED ? (uint8_t)(b - 1) : b;
}

uint8_t reg_value(uint16_t address)
{
    return clean((uint8_t)((address * 31u + 7u) ^ (address >> 8)));
}

struct Request {
    uint8_t type;
    bytes payload;
};

std::deque<Request> pending; // received by the MCU, not answered yet
bytes carry;                 // the rest of an answer the MCU will still send
bytes inbox;                 // request bytes not yet parsed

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
    pending.clear();
    carry.clear();
    inbox.clear();
}

void send_to_host(const bytes &b)
{
    size_t done = 0;
    while (done < b.size()) {
        ssize_t n = write(mcu_fd, b.data() + done, b.size() - done);
        if (n <= 0)
            abort(); // the socket buffer holds far more than one step writes
        done += (size_t)n;
    }
}

// The requests the host sent since the last look.
std::vector<Request> receive()
{
    uint8_t buf[8192];
    for (;;) {
        ssize_t n = read(mcu_fd, buf, sizeof buf);
        if (n <= 0)
            break;
        inbox.insert(inbox.end(), buf, buf + n);
    }
    std::vector<Request> out;
    size_t pos = 0;
    while (inbox.size() - pos >= MCU_HEADER_SIZE) {
        const size_t size = ((size_t)inbox[pos + 1] << 8) | inbox[pos + 2];
        if (inbox.size() - pos - MCU_HEADER_SIZE < size)
            break;
        Request r;
        r.type = inbox[pos + 3];
        r.payload.assign(inbox.begin() + (long)(pos + MCU_HEADER_SIZE),
                         inbox.begin() + (long)(pos + MCU_HEADER_SIZE + size));
        out.push_back(r);
        pos += MCU_HEADER_SIZE + size;
    }
    inbox.erase(inbox.begin(), inbox.begin() + (long)pos);
    return out;
}

// The answer a healthy MCU gives.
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
            p.insert(p.end(), {rec[0], SPI_RECORD_TRANSFER, SPI_STATUS_OK, rec[3], rec[4]});
            const uint8_t *frame = rec + 5;
            const bool read = len >= 4 && (frame[1] & 0x80) == 0;
            const uint16_t address = len >= 3 ? (uint16_t)(((frame[1] & 0x7F) << 8) | frame[2]) : 0;
            for (size_t i = 0; i < len; i++)
                p.push_back(read && i >= 4 ? reg_value((uint16_t)(address + i - 4)) : 0);
            pos += 5 + len;
        }
        break;
    }
    default:
        break;
    }
    bytes a = {0x00, (uint8_t)(p.size() >> 8), (uint8_t)(p.size() & 0xFF), (uint8_t)(0x40 + r.type)};
    a.insert(a.end(), p.begin(), p.end());
    return a;
}

enum Fate { SENT_WHOLE, SENT_FAULTY, NOT_SENT };

// The answer to r as the input spoils it; what is not sent now goes to carry
// (a late rest) or is lost.
Fate spoil(const Request &r, Input &in, bytes &out)
{
    bytes a = answer(r);
    const uint8_t how = in.byte();
    const uint8_t k = in.byte();
    const size_t size = ((size_t)a[1] << 8) | a[2];
    switch (how % 12) {
    case 1: // wrong type
        a[3] = k;
        break;
    case 2: { // more bytes than due, announced
        const size_t grown = size + 1 + k % 64;
        for (size_t i = size; i < grown; i++)
            a.push_back(clean(in.byte()));
        a[1] = (uint8_t)(grown >> 8);
        a[2] = (uint8_t)(grown & 0xFF);
        break;
    }
    case 3: { // fewer bytes than due, announced
        const size_t shrunk = size - (size > 0 ? 1 + k % size : 0);
        a.resize(MCU_HEADER_SIZE + shrunk);
        a[1] = (uint8_t)(shrunk >> 8);
        a[2] = (uint8_t)(shrunk & 0xFF);
        break;
    }
    case 4: // a record's status
        if (r.type == REQ_MULTIPLE_SPI && size >= 5)
            a[MCU_HEADER_SIZE + 2] = (uint8_t)(1 + k % 255);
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
        return NOT_SENT;
    case 8: // cut off; the rest lost
        a.resize(k % a.size());
        out.insert(out.end(), a.begin(), a.end());
        return NOT_SENT;
    case 9: // cut off; the rest comes late
        carry.assign(a.begin() + (long)(k % a.size()), a.end());
        a.resize(k % a.size());
        out.insert(out.end(), a.begin(), a.end());
        return NOT_SENT;
    case 10: { // a payload byte changed, announced size kept
        if (size > 0 && r.type != REQ_PING)
            a[MCU_HEADER_SIZE + k % size] = clean((uint8_t)(a[MCU_HEADER_SIZE + k % size] ^ in.byte()));
        break;
    }
    default:
        out.insert(out.end(), a.begin(), a.end());
        return SENT_WHOLE;
    }
    out.insert(out.end(), a.begin(), a.end());
    return SENT_FAULTY;
}

enum Op { READ, PING, STATUS, GPIO };

Request request_of(Op op, uint16_t address)
{
    switch (op) {
    case PING: return {REQ_PING, {}};
    case STATUS: return {REQ_GET_STATUS, {}};
    case GPIO: return {REQ_WRITE_GPIO, {0, 3, 1}};
    case READ: break;
    }
    return {REQ_MULTIPLE_SPI, {0, SPI_RECORD_TRANSFER, 0, 0, 5, 0, (uint8_t)((address >> 8) & 0x7F),
                               (uint8_t)(address & 0xFF), 0, 0}};
}

struct Result {
    int ret;
    uint8_t value;
};

Result call(Op op, uint16_t address)
{
    int fd = link_fd;
    Result r{-1, 0};
    switch (op) {
    case READ: r.ret = cnx_usb_r(&fd, 0, address, &r.value); break;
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
    }
    return r;
}

// One exchange: the MCU first answers what it still owes, then (if the
// answers so far leave it able to) the requests the call will send. With
// faulty set the input chooses each answer's fault; otherwise all are sound.
Result exchange(Op op, uint16_t address, Input &in, bool faulty)
{
    bytes stream = carry;
    carry.clear();
    bool sound = true;
    while (!pending.empty()) {
        Request r = pending.front();
        pending.pop_front();
        if (!faulty) {
            bytes a = answer(r);
            stream.insert(stream.end(), a.begin(), a.end());
            continue;
        }
        const uint8_t defer = in.byte();
        if (defer % 4 == 0) { // the MCU is slow: the rest is answered later
            pending.push_front(r);
            sound = false;
            break;
        }
        if (spoil(r, in, stream) != SENT_WHOLE)
            sound = false;
        if (!carry.empty()) {
            sound = false;
            break;
        }
    }

    // What the call will send.
    std::vector<Request> expected;
    if (mcu_link_out_of_step())
        expected.push_back(request_of(PING, 0));
    expected.push_back(request_of(op, address));
    // The MCU answers them only while nothing before went astray: a call
    // that fails on the way sends fewer, and no answer may precede its
    // request.
    size_t answered = 0;
    if (sound && carry.empty() && pending.empty()) {
        for (const Request &r : expected) {
            Fate f = SENT_WHOLE;
            if (faulty) {
                f = spoil(r, in, stream);
            } else {
                const bytes a = answer(r);
                stream.insert(stream.end(), a.begin(), a.end());
            }
            answered++;
            if (f != SENT_WHOLE || !carry.empty())
                break;
        }
    }
    const bool hang_up = faulty && in.byte() % 16 == 0;
    if (getenv("MELVO_FUZZ_VERBOSE")) {
        fprintf(stderr, "MCU sends %zu bytes for %zu requests:", stream.size(), answered);
        for (uint8_t b : stream)
            fprintf(stderr, " %02X", b);
        fprintf(stderr, "\n");
    }
    send_to_host(stream);
    if (hang_up)
        shutdown(mcu_fd, SHUT_WR);

    const Result res = call(op, address);

    std::vector<Request> got = receive();
    // The requests answered ahead must be the first ones sent, in order.
    if (got.size() < answered) {
        if (getenv("MELVO_FUZZ_VERBOSE"))
            fprintf(stderr, "answered %zu, received %zu (expected %zu)\n", answered, got.size(), expected.size());
        __builtin_trap();
    } // an answer came before its request: a harness fault
    for (size_t i = 0; i < got.size(); i++) {
        if (i < expected.size() && got[i].type != expected[i].type)
            __builtin_trap(); // the link sent something other than a PING and the call's request
        if (i >= answered)
            pending.push_back(got[i]);
    }
    if (hang_up) {
        open_port();
        mcu_link_reset();
    }
    return res;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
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
    srand(0);
    Input in{data, size};
    // The link knows the MCU's identity from its first PING, as after cnx_usb_open.
    if (exchange(PING, 0, in, false).ret != 0)
        __builtin_trap();
    for (int steps = 0; !in.empty() && steps < 64; steps++) {
        const uint8_t op = in.byte();
        const uint16_t address = (uint16_t)((in.byte() << 8) | in.byte());
        exchange((Op)(op % 4), address, in, true);

        // A clean read: the register's value, or a failure; and the link
        // back in step within three of them.
        bool ok = false;
        for (int attempt = 0; attempt < 3 && !ok; attempt++) {
            const uint16_t at = (uint16_t)(address * 7u + 1u + (unsigned)attempt);
            const Result r = exchange(READ, at, in, false);
            if (r.ret == 0 && r.value != reg_value(at & 0x7FFF)) // 15 address bits
                __builtin_trap(); // wrong data taken as a success
            ok = r.ret == 0;
        }
        if (!ok)
            __builtin_trap(); // the link did not come back in step
    }
    return 0;
}
