/*
 * Traces of a board's traffic, as `melvo-sim record` writes them and
 * `melvo-sim replay` serves them back.
 *
 * A trace is text, one JSON object a line: a header line first (with the
 * format version), then one line per event in the order they happened, then
 * an end line. Events are the chunks of bytes that crossed the MCU's serial
 * port each way ("tx": host to MCU, "rx": MCU to host), a hang-up of that
 * port, and every ioctl on a spidev or i2c-dev node with its request, its
 * transfer fields, its tx and rx bytes and its result or errno.
 *
 * Serial chunks are arbitrary (they are what one read happened to return),
 * so the replayer does not match chunks: it cuts the host's bytes into whole
 * MCU requests (4-byte header: id, big-endian size, type; then the payload)
 * and gives each request the bytes the MCU sent after it and before the
 * next one. Byte 0 of a request, its random id, never counts as a
 * difference.
 */
#ifndef MELVO_VTRACE_H
#define MELVO_VTRACE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vtrace {

constexpr int kVersion = 1;

/* ---------------------------------------------------------------- bytes */

/* A time since the recording started, in seconds with six decimals. */
std::string time_text(int64_t t_us);
std::string hex(const uint8_t *bytes, size_t len);
inline std::string hex(const std::vector<uint8_t> &v) { return hex(v.data(), v.size()); }
bool unhex(const std::string &text, std::vector<uint8_t> &out);

/* ---------------------------------------------------------------- ioctls */

/* The kernel refuses more I2C messages than this in one I2C_RDWR, and
 * larger argument sizes than these would be no device's. */
inline constexpr uint32_t kI2cRdwrMaxMsgs = 42;
inline constexpr size_t kMaxBytes = 65536;

/* How an ioctl's argument is laid out. */
enum class shape { value, buffer, spi, i2c_rdwr, i2c_smbus, ulong_out };
shape shape_of(unsigned long request);
/* "SPI_IOC_MESSAGE(1)", "I2C_RDWR", ... or "" for a request without a name here. */
std::string request_name(unsigned long request);

struct spi_xfer {
    uint32_t len = 0, speed_hz = 0;
    uint16_t delay_usecs = 0;
    uint8_t bits_per_word = 0, cs_change = 0, tx_nbits = 0, rx_nbits = 0, word_delay_usecs = 0;
    bool has_tx = false, has_rx = false;
    std::vector<uint8_t> tx, rx;
};

struct i2c_part {
    uint16_t addr = 0, flags = 0, len = 0;
    std::vector<uint8_t> data; /* written bytes, or for a read (I2C_M_RD) the bytes read */
};

struct ioctl_call {
    unsigned long request = 0;
    shape how = shape::value;
    uint64_t value = 0;           /* value: the argument; ulong_out: the number given back */
    bool has_in = false, has_out = false;
    std::vector<uint8_t> in, out; /* buffer and i2c_smbus: the bytes given and given back */
    std::vector<spi_xfer> xfers;
    std::vector<i2c_part> msgs;
    uint8_t smbus_read_write = 0, smbus_command = 0;
    uint32_t smbus_size = 0;
    int result = 0, error = 0;
    int64_t duration_us = 0;
};

/* What the caller hands over: every field and byte that goes to the device. */
bool capture_call(unsigned long request, const void *arg, ioctl_call &out);
/* Completes a captured call with what the device gave back. */
void capture_result(ioctl_call &call, const void *arg, int result, int error);
/* Gives back a recorded call's answer into the caller's argument, whose
 * request has already matched; returns its result with errno set. */
int answer_call(const ioctl_call &recorded, void *arg);

/* The first thing in which two calls differ: a name and the bytes of each. */
struct difference {
    std::string what;
    std::vector<uint8_t> expected, received;
};
bool calls_differ(const ioctl_call &expected, const ioctl_call &received, difference &d);

/* ---------------------------------------------------------------- trace lines */

struct header {
    int version = kVersion;
    std::string start;             /* UTC, ISO 8601 */
    std::string tty;               /* the MCU's serial port, or "" */
    std::vector<std::string> spi;  /* spidev nodes */
    std::vector<std::string> i2c;  /* i2c-dev nodes */
    std::vector<std::string> argv; /* the program */
};

enum class kind { tx, rx, hangup, ioctl };

struct event {
    kind what = kind::tx;
    uint64_t n = 0;   /* event number, from 1 */
    size_t line = 0;  /* line of the trace file */
    int64_t t_us = 0; /* since the recording started */
    std::string dev;
    std::vector<uint8_t> data; /* tx, rx */
    ioctl_call call;           /* ioctl */
};

struct trace {
    header head;
    std::vector<event> events;
    bool ended = false; /* the end line was there */
    int status = 0;     /* the program's exit status, from the end line */
};

std::string header_line(const header &h);
std::string chunk_line(uint64_t n, int64_t t_us, const std::string &dev, bool tx, const uint8_t *bytes, size_t len);
std::string hangup_line(uint64_t n, int64_t t_us, const std::string &dev);
std::string ioctl_line(uint64_t n, int64_t t_us, const std::string &dev, const ioctl_call &call);
std::string end_line(uint64_t n, int64_t t_us, int status);

/* Reads a whole trace; false with "line N: what is wrong" (or the version
 * refused). A trace without its end line is read (ended stays false). */
bool read_trace(FILE *in, trace &out, std::string &error);
bool read_trace_text(const std::string &text, trace &out, std::string &error);

/* ---------------------------------------------------------------- MCU requests */

/* Cuts a byte stream into whole MCU messages (header and payload). */
struct mcu_cutter {
    std::vector<uint8_t> pending; /* bytes of a message not yet whole */
    void feed(const uint8_t *bytes, size_t len);
    /* Takes the next whole message; false when none is complete. */
    bool next(std::vector<uint8_t> &message);
};

struct answer_chunk {
    int64_t delay_us; /* after the request was whole */
    std::vector<uint8_t> bytes;
};

/* One request as recorded and everything the MCU sent after it. */
struct exchange {
    std::vector<uint8_t> request;
    uint64_t n = 0; /* event of the chunk that brought its first byte */
    size_t line = 0;
    std::vector<answer_chunk> answer;
    bool hangup = false;
    int64_t hangup_delay_us = 0;
};

struct tty_script {
    std::vector<uint8_t> prelude; /* sent before the first request */
    std::vector<exchange> exchanges;
    std::vector<uint8_t> tail;    /* bytes of an unfinished last request */
    bool prelude_hangup = false;  /* the port hung up before any request */
};

tty_script tty_script_of(const trace &t, const std::string &dev);

/* Whether a request is the recorded one, byte 0 (the id) aside; `at` is the
 * first differing offset. */
bool requests_match(const std::vector<uint8_t> &expected, const std::vector<uint8_t> &received, size_t &at);

/* The name of an MCU request type ("REQ_PING"), or "type 0xNN". */
std::string mcu_request_name(const std::vector<uint8_t> &request);

/* Two hex lines with a marker line under the first differing byte; long
 * byte strings are shown around it. Each line begins with `indent`. */
std::string hex_marked(const std::vector<uint8_t> &expected, const std::vector<uint8_t> &received, size_t at,
                       const char *indent);
size_t first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b);

} // namespace vtrace

#endif /* MELVO_VTRACE_H */
