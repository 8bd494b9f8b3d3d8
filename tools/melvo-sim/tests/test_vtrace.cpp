// The trace format and the matcher of melvo-sim record and replay: lines
// written and read back, traces refused with the line at fault, serial
// chunks cut into whole MCU requests, ioctl arguments captured, compared and
// answered.
#include "vdecode.h"
#include "vtrace.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>

using namespace vtrace;

namespace {

const std::string kHeader =
    "{\"melvo_trace\":1,\"start\":\"2026-01-02T03:04:05Z\",\"tty\":\"/dev/ttyACM0\",\"spi\":[\"/dev/spidev0.0\"],"
    "\"i2c\":[\"/dev/i2c-1\"],\"argv\":[\"melvoctl\",\"info\"]}\n";

// Times go in as whole microseconds and come out as seconds. The device is fixed to the tty of
// kHeader, so a chunk made here can follow that header without being refused.
std::string chunk(uint64_t n, int64_t t_us, bool tx, std::vector<uint8_t> bytes)
{
    return chunk_line(n, t_us, "/dev/ttyACM0", tx, bytes.data(), bytes.size());
}

// A failed read is only an EXPECT, so the test goes on with whatever t holds by then. Callers
// therefore ASSERT the number of events before they index them.
trace read_ok(const std::string &text)
{
    trace t;
    std::string error;
    EXPECT_TRUE(read_trace_text(text, t, error)) << error;
    return t;
}

} // namespace

TEST(TraceLines, AreTheDocumentedTextAndReadBack)
{
    header h;
    h.start = "2026-01-02T03:04:05Z";
    h.tty = "/dev/ttyACM0";
    h.spi = {"/dev/spidev0.0"};
    h.i2c = {"/dev/i2c-1"};
    h.argv = {"melvoctl", "info"};
    // h holds the same values as kHeader, which ties the writer to the handwritten line that the
    // other tests read.
    EXPECT_EQ(header_line(h), kHeader);
    // 5093 microseconds become 0.005093, with six places after the point, and the bytes become one
    // run of lower-case hex without separators.
    EXPECT_EQ(chunk(1, 5093, true, {0xa3, 0, 0, 0}),
              "{\"n\":1,\"t\":0.005093,\"dev\":\"/dev/ttyACM0\",\"dir\":\"tx\",\"data\":\"a3000000\"}\n");
    EXPECT_EQ(hangup_line(7, 12000001, "/dev/ttyACM0"),
              "{\"n\":7,\"t\":12.000001,\"dev\":\"/dev/ttyACM0\",\"hangup\":true}\n");
    // The end line takes the next number after the last event, and its last argument is the
    // program's exit status.
    EXPECT_EQ(end_line(8, 12500000, 1), "{\"end\":true,\"n\":8,\"t\":12.500000,\"status\":1}\n");

    // An argument with quotes, a backslash and a control character survives.
    h.argv = {"sh", "-c", "echo \"a\\b\"\t"};
    trace t = read_ok(header_line(h) + chunk(1, 10, false, {0x01, 0xff}) + hangup_line(2, 20, "/dev/ttyACM0") +
                      end_line(3, 30, 0));
    EXPECT_EQ(t.head.argv, h.argv);
    EXPECT_EQ(t.head.tty, "/dev/ttyACM0");
    ASSERT_EQ(t.events.size(), 2u);
    EXPECT_EQ(t.events[0].what, kind::rx);
    EXPECT_EQ(t.events[0].data, (std::vector<uint8_t>{0x01, 0xff}));
    // The 10 microseconds were written as 0.000010 seconds and must come back as exactly 10, with
    // nothing lost on the way through the decimal text.
    EXPECT_EQ(t.events[0].t_us, 10);
    EXPECT_EQ(t.events[0].line, 2u);
    EXPECT_EQ(t.events[1].what, kind::hangup);
    EXPECT_TRUE(t.ended);
}

TEST(TraceLines, EveryIoctlShapeReadsBackAsCaptured)
{
    // A spidev transfer, as the library sends it.
    uint8_t tx[4] = {0x01, 0x82, 0x0c, 0x00}, rx[4] = {0};
    spi_ioc_transfer x{};
    x.tx_buf = reinterpret_cast<uintptr_t>(tx);
    x.rx_buf = reinterpret_cast<uintptr_t>(rx);
    x.len = 4;
    x.speed_hz = 2000000;
    x.bits_per_word = 8;
    ioctl_call spi;
    // A call is captured in two steps: capture_call takes what the caller passes in,
    // capture_result what came back through the same argument. No driver is called here, so the
    // test itself writes the reply byte into rx between the two.
    ASSERT_TRUE(capture_call(SPI_IOC_MESSAGE(1), &x, spi));
    rx[3] = 0x5a;
    capture_result(spi, &x, 4, 0);
    // The duration is for the caller to fill in. The mode call below leaves it alone and its line
    // therefore says "us":0.
    spi.duration_us = 17;

    // An I2C write then read, a plain-integer request, a failed buffer
    // request, an SMBus read and I2C_FUNCS.
    uint8_t w[2] = {0x69, 0x00}, r[2] = {0xAB, 0xCD};
    // The first message writes w and the second reads into r. r holds its reply from the start,
    // since nothing here will fill it.
    i2c_msg msgs[2] = {{0x0c, 0, 2, w}, {0x0c, I2C_M_RD, 2, r}};
    i2c_rdwr_ioctl_data rdwr{msgs, 2};
    ioctl_call i2c, slave, mode, smbus, funcs;
    ASSERT_TRUE(capture_call(I2C_RDWR, &rdwr, i2c));
    capture_result(i2c, &rdwr, 2, 0);
    // I2C_SLAVE carries the address as the argument itself, not as a pointer to it, so it must
    // never be dereferenced. That is also why capture_result can be given nullptr on the next
    // line.
    ASSERT_TRUE(capture_call(I2C_SLAVE, reinterpret_cast<void *>(0x0c), slave));
    capture_result(slave, nullptr, 0, 0);
    uint8_t m = 3;
    ASSERT_TRUE(capture_call(SPI_IOC_WR_MODE, &m, mode));
    capture_result(mode, &m, -1, EINVAL);
    i2c_smbus_data block{};
    // The SMBus data hangs off a second pointer inside the argument. The reply byte is set in
    // block after capture_call, and capture_result has to follow that pointer to find it.
    i2c_smbus_ioctl_data sm{I2C_SMBUS_READ, 0x10, I2C_SMBUS_BYTE_DATA, &block};
    ASSERT_TRUE(capture_call(I2C_SMBUS, &sm, smbus));
    block.byte = 0x42;
    capture_result(smbus, &sm, 0, 0);
    unsigned long f = 0x0eff0009;
    ASSERT_TRUE(capture_call(I2C_FUNCS, &f, funcs));
    capture_result(funcs, &f, 0, 0);

    // The request number holds the size of its argument: the 0x20 in 0x40206b00 is 32 bytes, one
    // spi_ioc_transfer. SPI_IOC_MESSAGE(2) would give another number, so the count of transfers
    // can be told from the request alone.
    EXPECT_EQ(ioctl_line(1, 4004, "/dev/spidev0.0", spi),
              "{\"n\":1,\"t\":0.004004,\"dev\":\"/dev/spidev0.0\",\"ioctl\":\"0x40206b00\",\"name\":\"SPI_IOC_MESSAGE(1)\","
              "\"xfers\":[{\"len\":4,\"speed_hz\":2000000,\"bits\":8,\"tx\":\"01820c00\",\"rx\":\"0000005a\"}],"
              "\"result\":4,\"us\":17}\n");
    EXPECT_EQ(ioctl_line(3, 10, "/dev/spidev0.0", mode),
              "{\"n\":3,\"t\":0.000010,\"dev\":\"/dev/spidev0.0\",\"ioctl\":\"0x40016b01\",\"name\":\"SPI_IOC_WR_MODE\","
              "\"in\":\"03\",\"result\":-1,\"errno\":22,\"us\":0}\n");

    // The events are numbered 1 to 6 without a gap because the reader refuses an event that does
    // not follow the one before it.
    std::string text = kHeader + ioctl_line(1, 1, "/dev/spidev0.0", spi) + ioctl_line(2, 2, "/dev/i2c-1", i2c) +
                       ioctl_line(3, 3, "/dev/i2c-1", slave) + ioctl_line(4, 4, "/dev/spidev0.0", mode) +
                       ioctl_line(5, 5, "/dev/i2c-1", smbus) + ioctl_line(6, 6, "/dev/i2c-1", funcs);
    trace t = read_ok(text);
    ASSERT_EQ(t.events.size(), 6u);
    // A trace without an end line is still read. The ended flag is what tells a recording that was
    // finished from one that stopped midway.
    EXPECT_FALSE(t.ended);
    difference d;
    // In the order of the lines in text, since the loop pairs them with the events by index.
    const ioctl_call *want[] = {&spi, &i2c, &slave, &mode, &smbus, &funcs};
    for (size_t i = 0; i < 6; i++) {
        const ioctl_call &back = t.events[i].call;
        EXPECT_FALSE(calls_differ(*want[i], back, d)) << i << ": " << d.what;
        // Result and errno are checked apart because calls_differ does not look at them: in replay
        // it compares a recorded call with one that has no result yet.
        EXPECT_EQ(back.result, want[i]->result) << i;
        EXPECT_EQ(back.error, want[i]->error) << i;
    }
    EXPECT_EQ(t.events[0].call.xfers[0].rx, (std::vector<uint8_t>{0, 0, 0, 0x5a}));
    EXPECT_EQ(t.events[1].call.msgs[1].data, (std::vector<uint8_t>{0xAB, 0xCD}));
    // value serves two purposes: the plain integer passed in with I2C_SLAVE, and the word handed
    // back by I2C_FUNCS. The byte read over SMBus is in out instead.
    EXPECT_EQ(t.events[2].call.value, 0x0cu);
    EXPECT_EQ(t.events[4].call.out[0], 0x42);
    EXPECT_EQ(t.events[5].call.value, 0x0eff0009u);
}

TEST(TraceReplay, AnswersGoIntoTheCallersBuffersWithTheRecordedResult)
{
    // These lines are written by hand and leave out "name" and "us", which the reader does not
    // need. Numbers in the JSON are decimal, so "addr":12 is the 0x0c of the test above.
    std::string text = kHeader +
                       "{\"n\":1,\"t\":0.1,\"dev\":\"/dev/spidev0.0\",\"ioctl\":\"0x40206b00\",\"xfers\":[{\"len\":3,"
                       "\"speed_hz\":0,\"bits\":0,\"tx\":\"010200\",\"rx\":\"00007e\"}],\"result\":3}\n"
                       "{\"n\":2,\"t\":0.2,\"dev\":\"/dev/i2c-1\",\"ioctl\":\"0x707\",\"msgs\":[{\"addr\":12,"
                       "\"flags\":0,\"len\":1,\"data\":\"69\"}],\"result\":-1,\"errno\":121}\n"
                       "{\"n\":3,\"t\":0.3,\"dev\":\"/dev/i2c-1\",\"ioctl\":\"0x705\",\"value\":9,\"result\":0}\n";
    trace t = read_ok(text);
    ASSERT_EQ(t.events.size(), 3u);

    // rx starts as nines so that the zero expected in rx[0] below can only have come from the
    // recorded answer.
    uint8_t tx[3] = {1, 2, 0}, rx[3] = {9, 9, 9};
    spi_ioc_transfer x{};
    x.tx_buf = reinterpret_cast<uintptr_t>(tx);
    x.rx_buf = reinterpret_cast<uintptr_t>(rx);
    x.len = 3;
    ioctl_call got;
    ASSERT_TRUE(capture_call(SPI_IOC_MESSAGE(1), &x, got));
    difference d;
    // This is the order replay needs: capture what the program asks, compare it with the recorded
    // call, and only then answer from the recording. speed_hz and bits_per_word were left 0 in x,
    // as recorded.
    EXPECT_FALSE(calls_differ(t.events[0].call, got, d)) << d.what;
    EXPECT_EQ(answer_call(t.events[0].call, &x), 3);
    EXPECT_EQ(rx[2], 0x7e);
    EXPECT_EQ(rx[0], 0);

    // A recorded failure comes back as that failure, the buffer untouched.
    uint8_t w = 0x69;
    i2c_msg msg{12, 0, 1, &w};
    i2c_rdwr_ioctl_data rdwr{&msg, 1};
    // Cleared first, so that the 121 checked below must have been set by answer_call.
    errno = 0;
    EXPECT_EQ(answer_call(t.events[1].call, &rdwr), -1);
    EXPECT_EQ(errno, 121);

    unsigned long funcs = 0;
    // The recorded "value":9 is written through the caller's pointer, while the return value is
    // the recorded result, 0.
    EXPECT_EQ(answer_call(t.events[2].call, &funcs), 0);
    EXPECT_EQ(funcs, 9u);
}

TEST(TraceReplay, TheFirstDifferingFieldIsNamed)
{
    uint8_t tx[2] = {0x80, 0x20};
    spi_ioc_transfer x{};
    x.tx_buf = reinterpret_cast<uintptr_t>(tx);
    // No rx_buf is set, so the recorded call is one that only sends. The case "rx_buf given"
    // differs from it just by passing a buffer.
    x.len = 2;
    x.speed_hz = 2000000;
    x.bits_per_word = 8;
    ioctl_call want;
    ASSERT_TRUE(capture_call(SPI_IOC_MESSAGE(1), &x, want));

    // Each case changes one thing in a copy of the transfer and names the field that must be
    // reported. A change of len also changes how many tx bytes there are, so that case passes only
    // when len is reported ahead of tx.
    struct {
        const char *what;
        void (*change)(spi_ioc_transfer &, uint8_t *);
    } cases[] = {
        {"transfer 0 speed_hz", [](spi_ioc_transfer &t, uint8_t *) { t.speed_hz = 1000000; }},
        {"transfer 0 bits_per_word", [](spi_ioc_transfer &t, uint8_t *) { t.bits_per_word = 0; }},
        {"transfer 0 rx_buf given", [](spi_ioc_transfer &t, uint8_t *b) { t.rx_buf = reinterpret_cast<uintptr_t>(b); }},
        {"transfer 0 tx", [](spi_ioc_transfer &, uint8_t *b) { b[1] = 0x21; }},
        {"transfer 0 len", [](spi_ioc_transfer &t, uint8_t *) { t.len = 1; }},
    };
    for (const auto &c : cases) {
        // A fresh buffer for each case, as one of them writes into it. The copied transfer is
        // pointed at it, which leaves tx as it was for the others.
        uint8_t buf[2] = {0x80, 0x20};
        spi_ioc_transfer y = x;
        y.tx_buf = reinterpret_cast<uintptr_t>(buf);
        c.change(y, buf);
        ioctl_call got;
        ASSERT_TRUE(capture_call(SPI_IOC_MESSAGE(1), &y, got));
        difference d;
        EXPECT_TRUE(calls_differ(want, got, d)) << c.what;
        EXPECT_EQ(d.what, c.what);
    }
    ioctl_call slave;
    ASSERT_TRUE(capture_call(I2C_SLAVE, reinterpret_cast<void *>(0x0c), slave));
    difference d;
    EXPECT_TRUE(calls_differ(want, slave, d));
    EXPECT_EQ(d.what, "request");
    // For a differing request the two byte lists are the request numbers as four bytes, highest
    // first: 0x40206b00 gives 40 20 6b 00 and I2C_SLAVE, 0x0703, gives 00 00 07 03.
    EXPECT_EQ(d.expected, (std::vector<uint8_t>{0x40, 0x20, 0x6b, 0x00}));
    EXPECT_EQ(d.received, (std::vector<uint8_t>{0x00, 0x00, 0x07, 0x03}));
}

TEST(TraceReader, RefusesWhatIsNotATraceWithTheLineAtFault)
{
    const std::string tx = chunk(1, 1, true, {0, 0, 0, 0});
    // The messages are compared whole, so their wording is part of what is tested. Columns count
    // from 1 in the line itself: in the case with a raw 0x01, 54 characters come before the
    // opening quote of the data, the quote is column 55, the 0 is 56 and the control byte 57.
    struct {
        std::string text, error;
    } cases[] = {
        {"", "empty: not a melvo-sim trace"},
        {"{\"n\":1}\n", "line 1: not a melvo-sim trace (no \"melvo_trace\" version in the first line)"},
        {"{\"melvo_trace\":2,\"start\":\"x\"}\n", "trace format version 2; this melvo-sim reads version 1"},
        {"{\"melvo_trace\":\"1\"}\n", "line 1: \"melvo_trace\" is not a version number"},
        {"{\"melvo_trace\":1,\"start\":\"x\",\"tty\":null,\"spi\":[],\"i2c\":[]}\n", "line 1: no \"argv\""},
        {kHeader + tx.substr(0, 30), "line 2: cut short (no newline at its end)"},
        {kHeader + "{\"n\":1,\"t\":0.1,\"dev\":\"/dev/ttyACM0\",\"dir\":\"tx\",\"data\":\"a30\"}\n",
         "line 2: \"data\" is not a string of hex byte pairs"},
        {kHeader + "{\"n\":1,\"t\":0.1,\"dev\":\"/dev/ttyACM0\",\"dir\":\"up\",\"data\":\"00\"}\n",
         "line 2: \"dir\" is neither \"tx\" nor \"rx\""},
        {kHeader + "{\"n\":1,\"t\":0.1,\"dev\":\"/dev/ttyACM0\",\"dir\":\"tx\",\"data\":\"0\x01\"}\n",
         "line 2: not a JSON object: a control character in a string at column 57"},
        {kHeader + "{\"n\":1,\"t\":0.1,\"dev\":\"/dev/ttyACM0\",\"dir\":\"tx\",\"data\":\"00\"\n",
         "line 2: not a JSON object: ',' or '}' expected at column 59"},
        {kHeader + "[1,2]\n", "line 2: not a JSON object"},
        {kHeader + "\n", "line 2: not a JSON object: a value expected at column 1"},
        {kHeader + tx + tx, "line 3: event 1 does not follow event 1"},
        {kHeader + "{\"n\":1,\"t\":0.1,\"dev\":\"/dev/ttyACM1\",\"dir\":\"tx\",\"data\":\"00\"}\n",
         "line 2: \"dev\" \"/dev/ttyACM1\" is not a device of the header line"},
        {kHeader + "{\"n\":1,\"t\":0.1,\"dev\":\"/dev/spidev0.0\",\"dir\":\"tx\",\"data\":\"00\"}\n",
         "line 2: a serial event on a spidev or i2c-dev node"},
        {kHeader + "{\"n\":1,\"t\":0.1,\"dev\":\"\",\"dir\":\"tx\",\"data\":\"00\"}\n", "line 2: \"dev\" is empty"},
        {kHeader + "{\"n\":1,\"t\":-1,\"dev\":\"/dev/ttyACM0\",\"dir\":\"tx\",\"data\":\"00\"}\n",
         "line 2: \"t\" is not a time in seconds"},
        {kHeader + "{\"n\":1,\"t\":1,\"dev\":\"/dev/ttyACM0\"}\n",
         "line 2: neither a chunk (\"dir\"), a hang-up nor an ioctl"},
        {kHeader + "{\"n\":1,\"t\":1,\"dev\":\"/dev/spidev0.0\",\"ioctl\":\"0x40206b00\",\"xfers\":[],\"result\":0}\n",
         "line 2: \"xfers\" is not a list of 1 transfer(s)"},
        {kHeader + "{\"n\":1,\"t\":1,\"dev\":\"/dev/spidev0.0\",\"ioctl\":\"0x40206b00\",\"xfers\":[{\"len\":2,"
                   "\"speed_hz\":0,\"bits\":8,\"tx\":\"00\"}],\"result\":2}\n",
         "line 2: a transfer's \"tx\" or \"rx\" is not \"len\" bytes long"},
        {kHeader + "{\"n\":1,\"t\":1,\"dev\":\"/dev/i2c-1\",\"ioctl\":\"0x703\",\"arg\":12,\"result\":-1}\n",
         "line 2: no \"errno\""},
        {kHeader + "{\"n\":1,\"t\":1,\"dev\":\"/dev/i2c-1\",\"ioctl\":\"703\",\"arg\":12,\"result\":0}\n",
         "line 2: \"ioctl\" is not a request number in hex (\"0x...\")"},
        {kHeader + end_line(1, 1, 0) + tx, "line 3: a line after the end line"},
        {kHeader + "{\"end\":true,\"status\":300}\n", "line 2: \"status\" is not a whole number from 0 to 255"},
        {kHeader + "{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}\n",
         "line 2: not a JSON object: nested too deep at column 14"},
    };
    for (const auto &c : cases) {
        trace t;
        std::string error;
        EXPECT_FALSE(read_trace_text(c.text, t, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(TraceReader, NamesWhatIsWrongInALineAtItsColumn)
{
    // A column is where the parser stopped, blanks before it skipped: in {"n" 1} the missing colon
    // is reported at the 1, column 6. On depth, a value inside nine open objects or arrays is
    // refused, even a plain number. The nine nested objects open at columns 1, 6 and so on to 41,
    // and the 1 inside the last is at column 46.
    struct {
        std::string line, error;
    } cases[] = {
        {"{\"n\":1,\"t\":1e999}", "a number out of range at column 17"},
        {"{\"n\":1,\"t\":1.}", "digits expected after the point at column 14"},
        {"{\"n\":1,\"t\":1e+}", "digits expected in the exponent at column 15"},
        {"{\"n\":-}", "a value expected at column 7"},
        {"{\"n\":tru}", "a value expected at column 6"},
        {"{\"n\" 1}", "':' expected at column 6"},
        {"{1:2}", "a string expected at column 2"},
        {"{\"n\":1,}", "a string expected at column 8"},
        {"{\"n\":1} x", "text after the value at column 9"},
        {"{\"n\":[1 2]}", "',' or ']' expected at column 9"},
        {"{\"n\":\"\\u12\"}", "a bad \\u escape at column 12"},
        {"{\"n\":\"\\u1", "a cut-off \\u escape at column 9"},
        {"{\"n\":\"\\q\"}", "a bad escape in a string at column 9"},
        {"{\"n\":\"abc", "a string not closed at column 10"},
        {"{\"n\":\"a\\", "a string not closed at column 9"},
        {"{\"a\":{\"b\":{\"c\":{\"d\":{\"e\":{\"f\":{\"g\":{\"h\":{\"i\":1}}}}}}}}}", "nested too deep at column 46"},
        {"{\"a\":[[[[[[[[ [1]]]]]]]]]}", "nested too deep at column 15"},
        /* the parser's own words in the text it stopped at are the trace's */
        {"\"while parsing object separator\" 1", "text after the value at column 34"},
        {"{} \"while parsing object separator\"", "text after the value at column 4"},
        {"{\"n\":\"; expected end of input\" 1}", "',' or '}' expected at column 32"},
    };
    for (const auto &c : cases) {
        trace t;
        std::string error;
        EXPECT_FALSE(read_trace_text(kHeader + c.line + "\n", t, error)) << c.line;
        EXPECT_EQ(error, "line 2: not a JSON object: " + c.error) << c.line;
    }
}

TEST(TraceLines, BytesBeyondAsciiInPathsAndArgumentsGoOutAndComeBackAsTheyAre)
{
    // Arguments are bytes: UTF-8, bytes that are none, a DEL among them.
    header h;
    h.start = "2026-01-02T03:04:05Z";
    h.tty = "/dev/ttyACM0";
    // The last literal is in two parts because a hex escape takes as many hex digits as follow:
    // "\x7fb" would be one escape, not a DEL and a b.
    h.argv = {"caf\xc3\xa9", "\xff\xfe", "a\x7f" "b\xe9"};
    const std::string line = header_line(h);
    // Bytes above 0x7f must stand in the line as they are, not escaped. The search stops before
    // the DEL, so how that one is written is left open; it only has to come back the same.
    EXPECT_NE(line.find("\"caf\xc3\xa9\",\"\xff\xfe\",\"a"), std::string::npos) << line;
    trace t = read_ok(line + end_line(1, 30, 0));
    EXPECT_EQ(t.head.argv, h.argv);
}

TEST(TraceReader, ANameGivenTwiceKeepsItsFirstValueAtAnyDepth)
{
    // The second value is parsed and kept nowhere, names given twice inside
    // it included (the reader once freed that value while still filling it).
    const std::string twice = "\"argv\":{\"x\":1,\"x\":[{\"y\":2,\"y\":3,\"q\":{\"z\":3,\"z\":4,\"p\":5}}],\"w\":5}}\n";
    // Takes the closing brace and the newline off kHeader, so that a second "argv" can be added to
    // the same object. The text in twice ends with its own brace and newline.
    const std::string header = kHeader.substr(0, kHeader.size() - 2) + "," + twice;
    trace t = read_ok(header + "{\"n\":1,\"t\":1,\"dev\":\"/dev/ttyACM0\",\"dir\":\"tx\",\"data\":\"a3\","
                               "\"data\":[{\"a\":1,\"a\":{\"b\":2,\"b\":3}}]}\n" + end_line(2, 2, 0));
    // The second "argv" is an object, which would be no valid list of arguments. It neither
    // replaces the first nor makes the header fail.
    EXPECT_EQ(t.head.argv, (std::vector<std::string>{"melvoctl", "info"}));
    ASSERT_EQ(t.events.size(), 1u);
    EXPECT_EQ(t.events[0].data, (std::vector<uint8_t>{0xa3}));
    EXPECT_TRUE(t.ended);
}

TEST(TraceReader, GarbageNeverCrashesTheReader)
{
    // Every prefix of a valid trace, and the trace with each byte replaced,
    // either reads or is refused with a line number.
    std::string text = kHeader + chunk(1, 1, true, {0xa3, 0, 0, 0}) + chunk(2, 2, false, {0xa3, 0, 1, 0x40, 0}) +
                       ioctl_line(3, 3, "/dev/i2c-1", ioctl_call{}) + end_line(4, 4, 0);
    // A cut right after a newline can leave a valid trace without its end line, so reading well is
    // no failure here. What is asked is that the reader returns at all and that a refusal comes
    // with a message.
    for (size_t cut = 0; cut < text.size(); cut++) {
        trace t;
        std::string error;
        if (!read_trace_text(text.substr(0, cut), t, error)) {
            EXPECT_FALSE(error.empty());
        }
    }
    // Every third position is replaced in turn by seven characters, among them those that open or
    // close a string, start an object, begin an escape or split a line.
    for (size_t i = 0; i < text.size(); i += 3)
        for (char c : {'\0', '"', '{', '9', '\\', '\n', '\xff'}) {
            std::string bad = text;
            bad[i] = c;
            trace t;
            std::string error;
            if (!read_trace_text(bad, t, error)) {
                EXPECT_FALSE(error.empty());
            }
        }
}

TEST(TraceScript, ChunksAreCutIntoWholeRequestsEachWithWhatTheBoardSentAfterIt)
{
    // A PING in two chunks, its answer in two; a WRITE_GPIO whose header
    // comes in the same chunk as the end of nothing else; a hang-up after
    // its answer; bytes that waited before the first request; and the
    // first 2 bytes of a request never finished.
    std::string text = kHeader + chunk(1, 100, false, {0xee}) + chunk(2, 1000, true, {0x11, 0x00}) +
                       chunk(3, 1500, true, {0x00, 0x00}) + chunk(4, 1700, false, {0x11, 0x00, 0x01}) +
                       chunk(5, 2500, false, {0x40, 0x00}) + chunk(6, 3000, true, {0x22, 0x00, 0x03, 0x04, 1, 2, 3}) +
                       chunk(7, 3100, false, {0x22, 0x00, 0x01, 0x44, 0x00}) +
                       hangup_line(8, 4000, "/dev/ttyACM0") + chunk(9, 5000, true, {0x33, 0x00}) +
                       end_line(10, 6000, 1);
    trace t = read_ok(text);
    // A request is a four-byte header, whose bytes 1 and 2 give the payload length, high byte
    // first, and then the payload: 22 00 03 04 is followed by three bytes, seven in all. What the
    // board sends goes to the last request completed before it, by order and not by id; the second
    // half of the PING's answer, 40 00, has no id to go by.
    tty_script s = tty_script_of(t, "/dev/ttyACM0");
    EXPECT_EQ(s.prelude, (std::vector<uint8_t>{0xee}));
    ASSERT_EQ(s.exchanges.size(), 2u);
    const exchange &ping = s.exchanges[0];
    EXPECT_EQ(ping.request, (std::vector<uint8_t>{0x11, 0, 0, 0}));
    EXPECT_EQ(ping.n, 2u);
    EXPECT_EQ(ping.line, 3u);
    ASSERT_EQ(ping.answer.size(), 2u);
    // Delays run from the chunk that completed the request, at 1500, and not from the answer
    // before: 1700 - 1500 is 200 and 2500 - 1500 is 1000.
    EXPECT_EQ(ping.answer[0].delay_us, 200);
    EXPECT_EQ(ping.answer[1].delay_us, 1000);
    EXPECT_EQ(ping.answer[1].bytes, (std::vector<uint8_t>{0x40, 0x00}));
    EXPECT_FALSE(ping.hangup);
    const exchange &gpio = s.exchanges[1];
    EXPECT_EQ(gpio.n, 6u);
    EXPECT_EQ(mcu_request_name(gpio.request), "REQ_WRITE_GPIO");
    EXPECT_TRUE(gpio.hangup);
    // Also counted from the request, 4000 - 3000, and not from the answer at 3100.
    EXPECT_EQ(gpio.hangup_delay_us, 1000);
    // Two bytes are less than a header, so they make no exchange and are kept as the tail.
    EXPECT_EQ(s.tail, (std::vector<uint8_t>{0x33, 0x00}));
}

TEST(TraceScript, TwoRequestsInOneChunkAreTwoExchanges)
{
    // The first chunk holds two whole requests and the id of a third, whose other three header
    // bytes come in the second chunk. All three have a payload length of 0.
    trace t = read_ok(kHeader + chunk(1, 10, true, {0x01, 0, 0, 0x00, 0x02, 0, 0, 0x01, 0x03}) +
                      chunk(2, 20, true, {0, 0, 0x01}) + chunk(3, 30, false, {0x03, 0, 0, 0x41}));
    tty_script s = tty_script_of(t, "/dev/ttyACM0");
    ASSERT_EQ(s.exchanges.size(), 3u);
    EXPECT_EQ(s.exchanges[0].n, 1u);
    EXPECT_EQ(s.exchanges[1].n, 1u);
    EXPECT_EQ(s.exchanges[2].n, 1u); // its first byte came in event 1
    // Nothing was received until the third request was complete, so the whole answer belongs to
    // that one and the first two have none.
    EXPECT_TRUE(s.exchanges[0].answer.empty());
    EXPECT_TRUE(s.exchanges[1].answer.empty());
    EXPECT_EQ(s.exchanges[2].answer.size(), 1u);
    EXPECT_TRUE(s.tail.empty());
}

TEST(TraceMatch, TheRequestIdIsNoDifferenceAndAnyOtherByteIs)
{
    const std::vector<uint8_t> want = {0xa3, 0x00, 0x03, 0x04, 0x00, 0x02, 0x01};
    size_t at = 99;
    // Only byte 0, the id, differs.
    EXPECT_TRUE(requests_match(want, {0x17, 0x00, 0x03, 0x04, 0x00, 0x02, 0x01}, at));
    EXPECT_FALSE(requests_match(want, {0xa3, 0x00, 0x03, 0x04, 0x00, 0x02, 0x00}, at));
    EXPECT_EQ(at, 6u);
    // One request is the start of the other: bytes 1 to 5 agree, and the difference is put at 6,
    // the first byte that just one of them has.
    EXPECT_FALSE(requests_match(want, {0xa3, 0x00, 0x03, 0x04, 0x00, 0x02}, at));
    EXPECT_EQ(at, 6u);
    // The ids differ here as well but are passed over. Byte 1 is equal, and byte 2, the low byte
    // of the length, is the first that counts: 03 against 00.
    EXPECT_FALSE(requests_match(want, {0x00, 0x00, 0x00, 0x00}, at));
    EXPECT_EQ(at, 2u);
    // Against an empty request the difference is at byte 0, so a missing id does count although a
    // different one does not.
    EXPECT_FALSE(requests_match({}, {0x01}, at));
    EXPECT_EQ(at, 0u);
}

TEST(TraceMatch, TheReportMarksTheFirstDifferingByte)
{
    // The marker stands under the byte in the received line: 2 of indent, 20 of label and 3 for
    // each of the two bytes before it make 28 spaces.
    EXPECT_EQ(hex_marked({0xfc, 0x00, 0x00, 0x00}, {0xfc, 0x00, 0x09, 0x06, 0x00}, 2, "  "),
              "  expected (4 bytes): fc 00 00 00\n"
              "  received (5 bytes): fc 00 09 06 00\n"
              "                            ^^ byte 2\n");
    // Labels of different widths: the bytes still line up.
    EXPECT_EQ(hex_marked({0x01, 0x02}, std::vector<uint8_t>(10, 0x01), 1, ""),
              "expected (2 bytes):  01 02\n"
              "received (10 bytes): 01 01 01 01 01 01 01 01 01 01\n"
              "                        ^^ byte 1\n");
    // A long request is shown around the difference.
    std::vector<uint8_t> a(300, 0x11), b = a;
    b[200] = 0x22;
    std::string shown = hex_marked(a, b, 200, "");
    // Of the 300 bytes 48 are shown, with dots on both sides because bytes are left out at either
    // end.
    EXPECT_EQ(shown.substr(0, shown.find('\n')),
              "expected (300 bytes): ... " + [] {
                  std::string s;
                  for (int i = 0; i < 48; i++)
                      s += "11 ";
                  return s;
              }() + "...");
    size_t second = shown.find('\n') + 1, third = shown.find('\n', second) + 1;
    // The label takes 22 characters and the dots with their blank 4, hence 26. The differing byte
    // comes after 16 others, so the bytes shown start at 200 - 16 = 184.
    EXPECT_EQ(shown.substr(second + 26 + 16 * 3, 2), "22");
    EXPECT_EQ(shown.substr(third, shown.size() - third), std::string(26 + 16 * 3, ' ') + "^^ byte 200\n");
}

TEST(TraceDecode, TheProgramsArgumentsAreShellWords)
{
    // Three forms are expected. A word of plain characters, UTF-8 included, stays bare. One with
    // blanks or characters special to the shell goes in single quotes, where a quote of its own
    // becomes '\'' and a backslash stays single. One with control characters needs $'...', where
    // they turn into \x and two digits, and quotes and backslashes are escaped. An empty argument
    // must show as '' or it would vanish from the command.
    struct {
        std::vector<std::string> argv;
        const char *words;
    } cases[] = {
        {{"melvoctl", "--usb", "/dev/ttyACM0", "reg", "read", "0x10"}, "melvoctl --usb /dev/ttyACM0 reg read 0x10"},
        {{"sh", "-c", "melvoctl info && echo done"}, "sh -c 'melvoctl info && echo done'"},
        {{"echo", "it's", ""}, "echo 'it'\\''s' ''"},
        {{"printf", "a\tb\x1b[0m", "it's\\"}, "printf $'a\\x09b\\x1b[0m' 'it'\\''s\\'"},
        {{"printf", "\n'\\"}, "printf $'\\x0a\\'\\\\'"},
        {{"echo", "$HOME", "*", "caf\xc3\xa9"}, "echo '$HOME' '*' caf\xc3\xa9"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vdecode::shell_words(c.argv), c.words);
}
