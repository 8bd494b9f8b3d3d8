/*
 * The MCU protocol: names and byte order, the decoders, the bulk buffer, and
 * whole exchanges with the virtual board's MCU over a real pseudo-terminal.
 */
#include "melvo_mcu.h"
#include "melvo_usb.h"

#include "board_fixture.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace melvo_test;

namespace {

/* ------------------------------------------------------- names, byte order */

TEST(McuNames, RequestTypesAndSpiStatuses)
{
    // 0x07 is the first value past the last request. 0x40 is the type of a PING acknowledge and
    // has no name as a request.
    const std::pair<int, const char *> requests[] = {
        {0x00, "REQ_PING"},        {0x01, "REQ_GET_STATUS"}, {0x02, "REQ_BOOTLOADER_MODE"},
        {0x03, "REQ_RESET"},       {0x04, "REQ_WRITE_GPIO"}, {0x05, "REQ_SPI"},
        {0x06, "REQ_MULTIPLE_SPI"}, {0x07, "UNKNOWN"},       {0x40, "UNKNOWN"},
        {0xFF, "UNKNOWN"},
    };
    for (const auto &[type, name] : requests)
        EXPECT_STREQ(cmd_get_str(static_cast<uint8_t>(type)), name) << type;

    const std::pair<int, const char *> statuses[] = {
        {0, "SPI_STATUS_OK"},      {1, "SPI_STATUS_FAIL"},    {2, "SPI_STATUS_WRONG_PARAM"},
        {3, "SPI_STATUS_TIMEOUT"}, {4, "SPI_STATUS_UNKNOWN"}, {9, "SPI_STATUS_UNKNOWN"},
        {255, "SPI_STATUS_UNKNOWN"},
    };
    for (const auto &[status, name] : statuses)
        EXPECT_STREQ(spi_status_get_str(static_cast<uint8_t>(status)), name) << status;
}

TEST(McuByteOrder, HeaderFieldsAndBigEndianWords)
{
    // The header is the id, the payload size with its high byte first, and the type. 0x10 and 0x68
    // make 0x1068, which is 4200.
    const uint8_t header[4] = {0xAB, 0x10, 0x68, 0x46};
    EXPECT_EQ(cmd_get_id(header), 0xAB);
    EXPECT_EQ(cmd_get_size(header), 4200);
    EXPECT_EQ(cmd_get_type(header), 0x46);

    const uint8_t word[4] = {0x12, 0x34, 0x56, 0x78};
    const uint8_t minus_two[4] = {0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(bytes_be_to_uint32_le(word), 0x12345678u);
    EXPECT_EQ(bytes_be_to_uint32_le(minus_two), 0xFFFFFFFEu);
    EXPECT_EQ(bytes_be_to_int32_le(minus_two), -2);
    EXPECT_EQ(bytes_be_to_int32_le(word), 0x12345678);
    // A null pointer reads as 0, which is also a valid value, so a caller cannot tell the two
    // apart from the result.
    EXPECT_EQ(bytes_be_to_uint32_le(nullptr), 0u);
    EXPECT_EQ(bytes_be_to_int32_le(nullptr), 0);
    EXPECT_EQ(cmd_get_id(nullptr), 0);
    EXPECT_EQ(cmd_get_size(nullptr), 0);
    EXPECT_EQ(cmd_get_type(nullptr), 0);
}

/* ----------------------------------------------------------------- decoders */

bytes header_of(uint8_t type, size_t size)
{
    // Builds a header with id 0 and the size high byte first: 21 gives 00 00 15 and then the type.
    // The size has to fit 16 bits, since higher bits are dropped.
    return {0x00, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size & 0xFF), type};
}

bytes ping_payload()
{
    // Three big-endian identity words take 12 bytes and the version text takes 9 more, with no
    // terminator on the wire, which makes the 21 bytes the decoder needs.
    bytes p = {0x4D, 0x45, 0x4C, 0x56, 0x00, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x02};
    for (char c : std::string("V00.02.06"))
        p.push_back(static_cast<uint8_t>(c));
    return p;
}

TEST(McuDecode, PingFillsIdentityFromExactlyTwentyOneBytes)
{
    bytes p = ping_payload();
    bytes h = header_of(ACK_PING, p.size());
    mcu_ping_reply r;
    // The reply starts out filled with a non-zero pattern, so the end of the version string must
    // be written by the decoder and cannot be there by chance.
    memset(&r, 0x55, sizeof r);
    EXPECT_TRUE(printed([&] { EXPECT_EQ(decode_ack_ping(h.data(), p.data(), &r), 0); }).empty());
    EXPECT_EQ(r.word_0, 0x4D454C56u);
    EXPECT_EQ(r.word_1, 1u);
    EXPECT_EQ(r.word_2, 0x80000002u);
    EXPECT_STREQ(r.version, "V00.02.06");
}

TEST(McuDecode, StatusTemperatureIsSignedHundredths)
{
    // The two bytes are a signed 16-bit number of hundredths, high byte first. 0xF63C is 63036
    // unsigned and -2500 signed, hence -25.00 degrees; 0x8000 is the lowest value, -32768, hence
    // -327.68.
    const struct {
        uint8_t hi, lo;
        float celsius;
    } cases[] = {{0xF6, 0x3C, -25.0f}, {0x09, 0xC4, 25.0f}, {0x00, 0x00, 0.0f}, {0x80, 0x00, -327.68f}};
    for (const auto &c : cases) {
        // The first four bytes are the system time: 0x0001E240 is 123456.
        bytes p = {0x00, 0x01, 0xE2, 0x40, c.hi, c.lo};
        bytes h = header_of(ACK_GET_STATUS, p.size());
        mcu_status_reply s{};
        EXPECT_EQ(decode_ack_get_status(h.data(), p.data(), &s), 0);
        EXPECT_EQ(s.sys_time, 123456u);
        EXPECT_FLOAT_EQ(s.temperature, c.celsius);
    }
}

TEST(McuDecode, GpioCopiesTheStatusByte)
{
    for (uint8_t status : {0x00, 0x01, 0xFF}) {
        bytes p = {status};
        bytes h = header_of(ACK_WRITE_GPIO, 1);
        // The preset differs from each status tried, so an output left unwritten would show. The
        // decoder returns 0 even for a non-zero status: it only copies the byte, and
        // mcu_gpio_write is what turns status 1 into a failure.
        uint8_t out = 0x5A;
        EXPECT_EQ(decode_ack_gpio_access(h.data(), p.data(), &out), 0);
        EXPECT_EQ(out, status);
    }
}

/* One refused decode: the call and the one line it prints. The payload
 * vectors are exactly as long as the header says, so that a sanitizer
 * catches any byte read past what arrived. */
struct refusal {
    const char *name;
    std::function<int()> decode;
    const char *line;
};

TEST(McuDecode, RefusesNullsWrongTypesAndShortPayloads)
{
    // Static storage lets the lambdas below use these objects without capturing them, including
    // those with an empty capture list.
    static bytes ping = ping_payload();
    static bytes ping_short(ping.begin(), ping.end() - 1);
    static bytes status6 = {0, 0, 0, 0, 0, 0}, status5 = {0, 0, 0, 0, 0};
    static bytes one = {0};
    static mcu_ping_reply pr;
    static mcu_status_reply sr;
    static uint8_t gs;
    // Returns a pointer into a ring of 32 kept headers, so the bytes outlive the call that built
    // them. A pointer holds until its slot is used again, 32 calls later, which is ample as a case
    // needs one header at a time.
    auto h = [](uint8_t type, size_t size) {
        static bytes keep[32];
        static int next = 0;
        bytes &b = keep[next++ % 32];
        b = header_of(type, size);
        return b.data();
    };
    // The cases pin the kind of check that refuses. A one-byte payload is enough for the
    // wrong-type cases, as the type is refused before the length matters. "gpio with no payload"
    // passes a valid pointer with a header size of 0, so it is the length check and not the null
    // check that has to catch it.
    const refusal cases[] = {
        {"ping null header", [] { return decode_ack_ping(nullptr, ping.data(), &pr); }, "ERROR: invalid parameter"},
        {"ping null payload", [&] { return decode_ack_ping(h(0x40, 21), nullptr, &pr); }, "ERROR: invalid parameter"},
        {"ping null reply", [&] { return decode_ack_ping(h(0x40, 21), ping.data(), nullptr); },
         "ERROR: invalid parameter"},
        {"ping answered as status", [&] { return decode_ack_ping(h(0x41, 21), ping.data(), &pr); },
         "ERROR: wrong ACK type for PING (expected:0x40, got 0x41)"},
        {"ping of 20 bytes", [&] { return decode_ack_ping(h(0x40, 20), ping_short.data(), &pr); },
         "ERROR: decode_ack_ping: ACK payload too short (got 20 bytes, need 21)"},
        {"status null payload", [&] { return decode_ack_get_status(h(0x41, 6), nullptr, &sr); },
         "ERROR: invalid parameter"},
        {"status null result", [&] { return decode_ack_get_status(h(0x41, 6), status6.data(), nullptr); },
         "ERROR: invalid parameter"},
        {"status answered as ping", [&] { return decode_ack_get_status(h(0x40, 6), status6.data(), &sr); },
         "ERROR: wrong ACK type for GET_STATUS (expected:0x41, got 0x40)"},
        {"status of 5 bytes", [&] { return decode_ack_get_status(h(0x41, 5), status5.data(), &sr); },
         "ERROR: decode_ack_get_status: ACK payload too short (got 5 bytes, need 6)"},
        {"gpio null status", [&] { return decode_ack_gpio_access(h(0x44, 1), one.data(), nullptr); },
         "ERROR: invalid parameter"},
        {"gpio answered as spi", [&] { return decode_ack_gpio_access(h(0x46, 1), one.data(), &gs); },
         "ERROR: wrong ACK type for WRITE_GPIO (expected:0x44, got 0x46)"},
        {"gpio with no payload", [&] { return decode_ack_gpio_access(h(0x44, 0), one.data(), &gs); },
         "ERROR: decode_ack_gpio_access: ACK payload too short (got 0 bytes, need 1)"},
        {"bootloader null header", [] { return decode_ack_bootloader_mode(nullptr); }, "ERROR: invalid parameter"},
        {"bootloader answered as ping", [&] { return decode_ack_bootloader_mode(h(0x40, 0)); },
         "ERROR: wrong ACK type for ACK_BOOTLOADER_MODE (expected:0x42, got 0x40)"},
        {"spi access null payload", [&] { return decode_ack_spi_access(h(0x45, 0), nullptr); },
         "ERROR: invalid parameter"},
        {"spi access answered as bulk", [&] { return decode_ack_spi_access(h(0x46, 0), one.data()); },
         "ERROR: wrong ACK type for ACK_SPI (expected:0x45, got 0x46)"},
        {"spi bulk null header", [] { return decode_ack_spi_bulk(nullptr, one.data()); }, "ERROR: invalid parameter"},
        {"spi bulk answered as spi", [&] { return decode_ack_spi_bulk(h(0x45, 0), one.data()); },
         "ERROR: wrong ACK type for ACK_MULTIPLE_SPI (expected:0x46, got 0x45)"},
    };
    for (const auto &c : cases) {
        int ret = 0;
        lines out = printed([&] { ret = c.decode(); });
        EXPECT_EQ(ret, -1) << c.name;
        EXPECT_EQ(out, lines{c.line}) << c.name;
    }
    /* the accepted kinds */
    EXPECT_EQ(decode_ack_bootloader_mode(h(0x42, 0)), 0);
    // An SPI acknowledge with size 0 is accepted, although its payload pointer must still not be
    // null.
    EXPECT_EQ(decode_ack_spi_access(h(0x45, 0), one.data()), 0);
}

struct bulk_case {
    const char *name;
    bytes records;
    int expected;
    const char *line; /* nullptr: no line */
};

TEST(McuDecode, SpiBulkWalksRecordsAndStopsAtTheFirstBadOne)
{
    // A record starts with 5 bytes: id, type, status and a two-byte length, high byte first. Type
    // 1 is followed by that many data bytes, type 2 by none. In "transfer and rmw" the first
    // record takes 5 + 2 = 7 bytes and the second 5, which uses up all 12. In "transfer data cut
    // short" the length 4 asks for 9 bytes and 7 are there.
    const bulk_case cases[] = {
        {"no payload", {}, 0, nullptr},
        {"transfer and rmw", {0x07, 1, 0, 0x00, 0x02, 0xAA, 0xBB, 0x08, 2, 0, 0, 0}, 0, nullptr},
        {"second record timed out",
         {0x07, 1, 0, 0x00, 0x01, 0xAA, 0x08, 1, 3, 0x00, 0x01, 0xBB},
         -1,
         "ERROR: decode_ack_spi_bulk: SPI request 8 failed with 3 - SPI_STATUS_TIMEOUT"},
        {"status 9", {0x04, 2, 9, 0, 0}, -1, "ERROR: decode_ack_spi_bulk: SPI request 4 failed with 9 - SPI_STATUS_UNKNOWN"},
        {"record of type 0", {0x05, 0, 0, 0, 0}, -1, "ERROR: decode_ack_spi_bulk: wrong type for SPI request 5 (0x00)"},
        {"bad records behind the first bad one are not looked at",
         {0x01, 1, 2, 0, 0, 0x02, 7, 0, 0, 0},
         -1,
         "ERROR: decode_ack_spi_bulk: SPI request 1 failed with 2 - SPI_STATUS_WRONG_PARAM"},
        {"record head cut short", {0x01, 2, 0, 0, 0, 0x09, 1, 0, 0}, -1,
         "ERROR: decode_ack_spi_bulk: SPI request 9 cut short (4 of 5 bytes)"},
        {"transfer data cut short", {0x03, 1, 0, 0x00, 0x04, 0xAA, 0xBB}, -1,
         "ERROR: decode_ack_spi_bulk: SPI request 3 cut short (7 of 9 bytes)"},
        {"one lone byte", {0x0C}, -1, "ERROR: decode_ack_spi_bulk: SPI request 12 cut short (1 of 5 bytes)"},
    };
    for (const auto &c : cases) {
        bytes h = header_of(ACK_MULTIPLE_SPI, c.records.size());
        /* a copy of exactly the received length, so nothing beyond can be read unnoticed */
        std::unique_ptr<uint8_t[]> p(new uint8_t[c.records.size()]);
        // An empty vector may hand out a null data pointer, which memcpy must not get even for
        // zero bytes. The zero-length array itself is not null, so the empty case gets past the
        // decoder's null check.
        if (!c.records.empty())
            memcpy(p.get(), c.records.data(), c.records.size());
        int ret = 0;
        lines out = printed([&] { ret = decode_ack_spi_bulk(h.data(), p.get()); });
        EXPECT_EQ(ret, c.expected) << c.name;
        EXPECT_EQ(out, c.line ? lines{c.line} : lines{}) << c.name;
    }
}

/* -------------------------------------------------------------- bulk buffer */

TEST(McuBulkBuffer, HoldsAtMost255RecordsAnd4096Bytes)
{
    static spi_req_bulk bulk;
    bulk = spi_req_bulk{}; /* zero, as the module's own at start */
    const uint8_t rec[2] = {0xA0, 0xA1};
    // 255 records of 2 bytes fill just 510 of the 4096 bytes, so the next insert can be refused
    // for the record count alone.
    for (int i = 0; i < 255; i++)
        ASSERT_EQ(spi_req_bulk_insert(&bulk, rec, 2), 0) << i;
    EXPECT_EQ(bulk.count, 255);
    EXPECT_EQ(bulk.used, 510);
    lines out = printed([&] { EXPECT_EQ(spi_req_bulk_insert(&bulk, rec, 2), -1); });
    EXPECT_EQ(out, lines{"ERROR: cannot insert a new SPI request in bulk buffer - too many requests"});
    EXPECT_EQ(bulk.count, 255);
    EXPECT_EQ(bulk.used, 510);
    // The last accepted record sits at offsets 508 and 509 and is still whole after the refused
    // insert.
    EXPECT_EQ(bytes(bulk.bytes + 508, bulk.bytes + 510), bytes({0xA0, 0xA1}));

    static spi_req_bulk room;
    room = spi_req_bulk{};
    static uint8_t big[4096];
    for (size_t i = 0; i < sizeof big; i++)
        big[i] = static_cast<uint8_t>(i);
    // 4000 + 96 bytes fill the buffer exactly with just two records, so this time the byte limit
    // is what refuses one byte more. The comparison with the source shows that the second insert
    // went directly behind the first.
    ASSERT_EQ(spi_req_bulk_insert(&room, big, 4000), 0);
    ASSERT_EQ(spi_req_bulk_insert(&room, big + 4000, 96), 0);
    EXPECT_EQ(room.used, 4096);
    EXPECT_EQ(room.count, 2);
    EXPECT_EQ(memcmp(room.bytes, big, 4096), 0);
    out = printed([&] { EXPECT_EQ(spi_req_bulk_insert(&room, big, 1), -1); });
    EXPECT_EQ(out, lines{"ERROR: cannot insert a new SPI request in bulk buffer - buffer full"});
    EXPECT_EQ(room.used, 4096);
    EXPECT_EQ(room.count, 2);

    // Null arguments are refused silently, unlike a full buffer, which reports why.
    out = printed([&] {
        EXPECT_EQ(spi_req_bulk_insert(nullptr, rec, 2), -1);
        EXPECT_EQ(spi_req_bulk_insert(&room, nullptr, 2), -1);
        EXPECT_EQ(mcu_spi_store(nullptr, 2), -1);
    });
    EXPECT_TRUE(out.empty());
}

TEST(McuBulkBuffer, StoreAppendsToTheProcessBuffer)
{
    reset_library_state();
    // The pointer refers to the live buffer, not to a snapshot: the counts read through it change
    // from 0 to 5 bytes and 2 records after the stores. Records lie back to back with nothing
    // between them.
    const spi_req_bulk *b = mcu_spi_bulk_buffer();
    EXPECT_EQ(b->used, 0);
    EXPECT_EQ(b->count, 0);
    const uint8_t r1[3] = {1, 2, 3}, r2[2] = {4, 5};
    EXPECT_EQ(mcu_spi_store(r1, 3), 0);
    EXPECT_EQ(mcu_spi_store(r2, 2), 0);
    EXPECT_EQ(b->used, 5);
    EXPECT_EQ(b->count, 2);
    EXPECT_EQ(bytes(b->bytes, b->bytes + 5), bytes({1, 2, 3, 4, 5}));
}

/* ---------------------------------------------------------------- exchanges */

/* The board's pty opened and set up as the USB link does it. */
class McuExchange : public BoardTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up before the board starts, and the board must be running before
        // its terminal can be opened. TearDown goes the other way and closes the port first.
        BoardTest::SetUp();
        start_board();
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
        // process, so that a hang-up of the port does not bring a SIGHUP with it.
        fd = open(vboard_tty_path(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(set_interface_attribs_linux(fd, B115200), 0);
        ASSERT_EQ(set_blocking_linux(fd, 1), 0);
    }
    void TearDown() override
    {
        // A fatal assertion in SetUp still leads to TearDown, so fd can be -1 here.
        if (fd >= 0)
            close(fd);
        BoardTest::TearDown();
    }
    /* Bytes waiting in the port right now. */
    size_t waiting()
    {
        size_t n = 0;
        uint8_t b;
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 50) > 0 && read(fd, &b, 1) == 1)
            n++;
        return n;
    }
    int fd = -1;
};

TEST_F(McuExchange, WriteReqSendsHeaderAndPayloadUpTo4200Bytes)
{
    // 4200 bytes is the largest payload allowed. The contents change from byte to byte, so a lost,
    // repeated or shifted byte breaks the comparison.
    bytes payload(4200);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = static_cast<uint8_t>(i * 7);
    EXPECT_TRUE(printed([&] { EXPECT_EQ(write_req(fd, REQ_RESET, payload.data(), 4200), 0); }).empty());
    ASSERT_EQ(vboard_wait_requests(1, 2000), 0);
    // The id differs from request to request, so it is cut off and the comparison starts at the
    // size.
    EXPECT_EQ(without_id(board_requests().at(0)), request_tail(REQ_RESET, payload));
    uint8_t ack[MCU_HEADER_SIZE];
    EXPECT_EQ(read_ack(fd, ack, nullptr, 0), 0); /* an answer left unread would be found before the next request */

    /* size 0: only the header, the payload pointer is not looked at */
    EXPECT_EQ(write_req(fd, REQ_BOOTLOADER_MODE, nullptr, 0), 0);
    ASSERT_EQ(vboard_wait_requests(2, 2000), 0);
    // What is left of a bare header is the size in two bytes, both 0, and the type.
    EXPECT_EQ(without_id(board_requests().at(1)), bytes({0x00, 0x00, 0x02}));
}

TEST_F(McuExchange, WriteReqRefusesOversizeAndMissingPayloadWithoutWriting)
{
    // One byte above the limit of 4200.
    bytes payload(4201);
    lines out = printed([&] { EXPECT_EQ(write_req(fd, REQ_MULTIPLE_SPI, payload.data(), 4201), -1); });
    EXPECT_EQ(out, lines{"ERROR: payload size exceeds maximum transfer size (req:4201, max:4200)"});
    out = printed([&] { EXPECT_EQ(write_req(fd, REQ_WRITE_GPIO, nullptr, 3), -1); });
    // The wait is expected to run out, since a refused request must leave nothing for the board to
    // receive.
    EXPECT_EQ(out, lines{"ERROR: invalid payload"});
    /* neither is a whole request: the MCU answered nothing */
    EXPECT_EQ(vboard_wait_requests(1, 200), -1);
    EXPECT_EQ(vboard_request_count(), 0u);
    EXPECT_EQ(waiting(), 0u);
    /* and the MCU waits for no payload: the next request is its own */
    mcu_ping_reply r{};
    EXPECT_EQ(mcu_ping(fd, &r), 0);
}

TEST_F(McuExchange, RequestIdsAreDrawnAnewBelow255NeverThePreviousOne)
{
    // 300 requests are more than the 255 ids from 0 to 254, so some id has to come twice. The rule
    // checked is narrower: an id may not equal the one directly before it, which lets an
    // acknowledge be told from the previous one.
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(mcu_boot(fd), 0) << i;
    const auto reqs = board_requests();
    ASSERT_EQ(reqs.size(), 300u);
    for (size_t i = 0; i < reqs.size(); i++) {
        EXPECT_LT(reqs[i][0], 255) << i;
        if (i > 0) {
            EXPECT_NE(reqs[i][0], reqs[i - 1][0]) << i;
        }
        EXPECT_EQ(without_id(reqs[i]), bytes({0x00, 0x00, 0x02})) << i;
    }
}

TEST_F(McuExchange, PingAndStatusDecodeTheBoardsAnswer)
{
    mcu_ping_reply r{};
    EXPECT_TRUE(printed([&] { EXPECT_EQ(mcu_ping(fd, &r), 0); }).empty());
    EXPECT_STREQ(r.version, "V00.02.06");
    EXPECT_EQ(r.word_0, cfg.id_words[0]);
    EXPECT_EQ(r.word_1, cfg.id_words[1]);
    EXPECT_EQ(r.word_2, cfg.id_words[2]);
    mcu_status_reply s{};
    EXPECT_EQ(mcu_get_status(fd, &s), 0);
    EXPECT_FLOAT_EQ(s.temperature, 25.0f);
    EXPECT_EQ(mcu_gpio_write(fd, 0, 8, 1), 0);
    EXPECT_EQ(mcu_boot(fd), 0);

    // Each call makes exactly one request, in call order. The GPIO payload is port, id and value,
    // one byte each.
    const auto reqs = board_requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(without_id(reqs[0]), request_tail(REQ_PING, {}));
    EXPECT_EQ(without_id(reqs[1]), request_tail(REQ_GET_STATUS, {}));
    EXPECT_EQ(without_id(reqs[2]), request_tail(REQ_WRITE_GPIO, {0, 8, 1}));
    EXPECT_EQ(without_id(reqs[3]), request_tail(REQ_BOOTLOADER_MODE, {}));
}

TEST_F(McuExchange, NullResultsAreRefusedWithoutAnExchange)
{
    lines out = printed([&] {
        EXPECT_EQ(mcu_ping(fd, nullptr), -1);
        EXPECT_EQ(mcu_get_status(fd, nullptr), -1);
        EXPECT_EQ(mcu_spi_write(fd, nullptr, 9), -1);
    });
    EXPECT_TRUE(out.empty());
    // The null check comes before the write, so the board has seen no request.
    EXPECT_EQ(vboard_request_count(), 0u);
}

/* One exchange against a misbehaving MCU: the fault, the call, the lines. */
struct fault_case {
    const char *name;
    vboard_fault_kind kind;
    int req_type;
    // The meaning depends on the fault: the type to answer with, or the number of bytes added to
    // or cut from the payload. For an SPI status it is the record's position, counted from 0, in
    // the higher byte and the status in the low one, so (1u << 8) | 3 gives the second record
    // status 3.
    uint32_t param;
    int (*call)(int fd);
    lines expected;
};

int do_ping(int fd)
{
    mcu_ping_reply r;
    return mcu_ping(fd, &r);
}
int do_status(int fd)
{
    mcu_status_reply s;
    return mcu_get_status(fd, &s);
}
int do_boot(int fd)
{
    return mcu_boot(fd);
}
int do_gpio(int fd)
{
    return mcu_gpio_write(fd, 0, 8, 1);
}
// The acknowledge is read back into the request's own records, so the array is writable and built
// afresh on each call.
int do_spi(int fd)
{
    /* write 0x11 to 0x0100, then read 0x0100 */
    uint8_t rec[] = {0x01, 1, 0, 0x00, 0x04, 0x00, 0x81, 0x00, 0x11, 0x02, 1, 0, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00};
    return mcu_spi_write(fd, rec, sizeof rec);
}

TEST_F(McuExchange, MisbehavingAcknowledgesAreRefused)
{
    // Refusals come from two stages. Reading the acknowledge refuses types outside 0x40 to 0x46
    // and payloads larger than the area; decoding refuses a known type that does not fit the
    // request, and short or failed contents. The SPI numbers follow from the 19-byte answer of
    // do_spi, with records of 9 and 10 bytes: cut by 3, it leaves 16 - 9 = 7 of the second
    // record's 10 bytes, and a length raised by 1 asks for 11 where 10 remain.
    const fault_case cases[] = {
        {"ping: type 0x47", VBOARD_FAULT_ACK_TYPE, REQ_PING, 0x47, do_ping,
         {"ERROR: received wrong ACK type (0x47)", "ERROR: failed to read PING ack"}},
        {"ping: type 0x3F", VBOARD_FAULT_ACK_TYPE, REQ_PING, 0x3F, do_ping,
         {"ERROR: received wrong ACK type (0x3F)", "ERROR: failed to read PING ack"}},
        {"ping: answered as status", VBOARD_FAULT_ACK_TYPE, REQ_PING, 0x41, do_ping,
         {"ERROR: wrong ACK type for PING (expected:0x40, got 0x41)", "ERROR: invalid PING ack"}},
        {"ping: 22 bytes", VBOARD_FAULT_OVERSIZE, REQ_PING, 1, do_ping,
         {"ERROR: not enough memory to store all data (22)", "ERROR: failed to read PING ack"}},
        {"ping: 20 bytes", VBOARD_FAULT_SHORT, REQ_PING, 1, do_ping,
         {"ERROR: decode_ack_ping: ACK payload too short (got 20 bytes, need 21)", "ERROR: invalid PING ack"}},
        {"status: 5 bytes", VBOARD_FAULT_SHORT, REQ_GET_STATUS, 1, do_status,
         {"ERROR: decode_ack_get_status: ACK payload too short (got 5 bytes, need 6)",
          "ERROR: invalid GET_STATUS ack"}},
        {"status: answered as gpio", VBOARD_FAULT_ACK_TYPE, REQ_GET_STATUS, 0x44, do_status,
         {"ERROR: wrong ACK type for GET_STATUS (expected:0x41, got 0x44)", "ERROR: invalid GET_STATUS ack"}},
        {"boot: with a payload", VBOARD_FAULT_OVERSIZE, REQ_BOOTLOADER_MODE, 1, do_boot,
         {"ERROR: not enough memory to store all data (1)", "ERROR: failed to read BOOTLOADER_MODE ack"}},
        {"boot: answered as ping", VBOARD_FAULT_ACK_TYPE, REQ_BOOTLOADER_MODE, 0x40, do_boot,
         {"ERROR: wrong ACK type for ACK_BOOTLOADER_MODE (expected:0x42, got 0x40)",
          "ERROR: invalid BOOTLOADER_MODE ack"}},
        {"gpio: status 1", VBOARD_FAULT_GPIO_STATUS, REQ_WRITE_GPIO, 1, do_gpio,
         {"ERROR: Failed to write GPIO (port:0 id:8 value:1)"}},
        {"gpio: no payload", VBOARD_FAULT_SHORT, REQ_WRITE_GPIO, 1, do_gpio,
         {"ERROR: decode_ack_gpio_access: ACK payload too short (got 0 bytes, need 1)",
          "ERROR: invalid REQ_WRITE_GPIO ack"}},
        {"gpio: wrong type", VBOARD_FAULT_ACK_TYPE, REQ_WRITE_GPIO, 0x46, do_gpio,
         {"ERROR: wrong ACK type for WRITE_GPIO (expected:0x44, got 0x46)", "ERROR: invalid REQ_WRITE_GPIO ack"}},
        {"gpio: unreadable ack, no line of its own", VBOARD_FAULT_ACK_TYPE, REQ_WRITE_GPIO, 0x50, do_gpio,
         {"ERROR: received wrong ACK type (0x50)"}},
        {"spi: second record timed out", VBOARD_FAULT_SPI_STATUS, REQ_MULTIPLE_SPI, (1u << 8) | 3, do_spi,
         {"ERROR: decode_ack_spi_bulk: SPI request 2 failed with 3 - SPI_STATUS_TIMEOUT",
          "ERROR: invalid REQ_MULTIPLE_SPI ack"}},
        {"spi: last record runs past the ack", VBOARD_FAULT_SPI_BAD_LEN, REQ_MULTIPLE_SPI, 1, do_spi,
         {"ERROR: decode_ack_spi_bulk: SPI request 2 cut short (10 of 11 bytes)",
          "ERROR: invalid REQ_MULTIPLE_SPI ack"}},
        {"spi: ack cut short", VBOARD_FAULT_SHORT, REQ_MULTIPLE_SPI, 3, do_spi,
         {"ERROR: decode_ack_spi_bulk: SPI request 2 cut short (7 of 10 bytes)",
          "ERROR: invalid REQ_MULTIPLE_SPI ack"}},
        {"spi: ack longer than the request", VBOARD_FAULT_OVERSIZE, REQ_MULTIPLE_SPI, 1, do_spi,
         {"ERROR: not enough memory to store all data (20)", "ERROR: failed to read REQ_MULTIPLE_SPI ack"}},
    };
    for (const auto &c : cases) {
        // A fault left armed by one case would otherwise be able to disturb the next.
        vboard_fault_clear();
        vboard_fault(c.kind, c.req_type, 0, 1, c.param);
        int ret = 0;
        lines out = printed([&] { ret = c.call(fd); });
        EXPECT_EQ(ret, -1) << c.name;
        // The lines are compared in order: the stage that found the trouble reports first, then
        // the call that gives up. The two GPIO cases with one line show where no second line
        // follows.
        EXPECT_EQ(out, c.expected) << c.name;
        /* Each case starts on a link in step: drop what a refused
         * acknowledge left in the port, and the resynchronisation due. */
        waiting();
        mcu_link_reset();
    }
}

TEST_F(McuExchange, APayloadTooBigForTheAreaIsLeftUnread)
{
    vboard_fault(VBOARD_FAULT_OVERSIZE, REQ_PING, 0, 1, 1);
    lines out = printed([&] { EXPECT_EQ(do_ping(fd), -1); });
    EXPECT_EQ(out, lines({"ERROR: not enough memory to store all data (22)", "ERROR: failed to read PING ack"}));
    // The 4 header bytes were read to learn the size, and the 22 payload bytes stay in the port.
    // Whoever goes on using the link has to get rid of them first.
    EXPECT_EQ(waiting(), 22u);
}

TEST_F(McuExchange, SpiWriteReadsTheAcknowledgeIntoTheRecords)
{
    vboard_reg_set(0x0100, 0x00);
    uint8_t rec[] = {0x01, 1, 0, 0x00, 0x04, 0x00, 0x81, 0x00, 0x11, 0x02, 1, 0, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00,
                     0x03, 2, 0x01, 0x00, 0xF0, 0xA0};
    // The call overwrites rec with the acknowledge, so the request is copied before it.
    const bytes records(rec, rec + sizeof rec);
    EXPECT_TRUE(printed([&] { EXPECT_EQ(mcu_spi_write(fd, rec, sizeof rec), 0); }).empty());
    EXPECT_EQ(without_id(board_requests().at(0)), request_tail(REQ_MULTIPLE_SPI, records));
    /* the acknowledge: one record per request record, read data in place */
    const bytes ack = {0x01, 1, 0, 0x00, 0x04, 0, 0, 0, 0, 0x02, 1, 0, 0x00, 0x05, 0, 0, 0, 0, 0x11, 0x03, 2, 0, 0, 0};
    EXPECT_EQ(bytes(rec, rec + ack.size()), ack);
    EXPECT_EQ(rec[sizeof rec - 1], 0xA0) << "the byte behind the 24-byte acknowledge is left alone";
    // The third record changes just the bits of its mask 0xF0: 0x11 keeps its low half and takes
    // 0xA0 for the high one, which gives 0xA1.
    EXPECT_EQ(vboard_reg_get(0x0100), 0xA1);
}

TEST_F(McuExchange, AcknowledgeArrivingInPiecesIsCompleted)
{
    // Pieces of 1, 2 and 3 bytes split the 4-byte header itself, while the first piece of 5 holds
    // the header and one payload byte. Reading must go on until the header and then the payload
    // are complete.
    for (uint32_t piece : {1u, 2u, 3u, 5u}) {
        vboard_fault_clear();
        vboard_fault(VBOARD_FAULT_PIECES, -1, 0, 2, piece);
        mcu_ping_reply r{};
        EXPECT_EQ(mcu_ping(fd, &r), 0) << piece;
        EXPECT_STREQ(r.version, "V00.02.06") << piece;
        EXPECT_EQ(do_spi(fd), 0) << piece;
    }
}

// The empty handler is there so that the signal interrupts a system call; the default action of
// SIGUSR1 would end the process.
extern "C" void on_sigusr1(int) {}

TEST_F(McuExchange, ReadsInterruptedBySignalsAreRepeated)
{
    struct sigaction sa {}, old {};
    sa.sa_handler = on_sigusr1;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old); /* no SA_RESTART */
    const pthread_t me = pthread_self();
    std::atomic<bool> done{false};
    // pthread_kill aims at the thread that does the reading. A signal sent to the whole process
    // could be delivered to this helper thread and interrupt nothing of interest.
    std::thread irq([&] {
        while (!done) {
            pthread_kill(me, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(700));
        }
    });
    /* 25 bytes one at a time, 2 ms apart: every wait is cut by signals */
    vboard_fault(VBOARD_FAULT_PIECES, REQ_PING, 0, 1, 1);
    mcu_ping_reply r{};
    lines out = printed([&] { EXPECT_EQ(mcu_ping(fd, &r), 0); });
    done = true;
    // The sender is stopped and joined before the old action is put back. A SIGUSR1 sent after
    // that could meet the default action and kill the test.
    irq.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(out.empty());
    EXPECT_STREQ(r.version, "V00.02.06");
}

TEST_F(McuExchange, SilentOrStalledMcuFailsWithinTheBoundAndTheNextExchangeRecovers)
{
    // An acknowledge to PING is 4 + 21 = 25 bytes. Cut after 10, it has delivered the header and 6
    // payload bytes, so 15 are still owed. The resynchronising PING's 25-byte answer is first used
    // up as those 15, which leaves 10 stray bytes, and a second PING is needed. Cut after 2, not
    // even a size is known, so the 2 bytes are simply discarded and one PING is enough.
    const struct {
        const char *name;
        vboard_fault_kind kind;
        uint32_t param;
        lines next; /* what the next exchange reports while it resynchronises */
        size_t pings;
    } cases[] = {
        {"no answer at all", VBOARD_FAULT_SILENT, 0, {}, 1},
        {"half a header", VBOARD_FAULT_TRUNCATE, 2, {"WARNING: discarded 2 stray bytes from the MCU"}, 1},
        /* the rest never comes: the PING's answer is read as that rest, and
         * nothing at a boundary says the stream is in step, so the link
         * gives the broken answer up and pings again from a clean boundary */
        {"header and part of the payload", VBOARD_FAULT_TRUNCATE, 10,
         {"WARNING: discarded the rest of an unfinished ACK from the MCU (15 bytes)",
          "WARNING: discarded 10 stray bytes from the MCU", "WARNING: 1 PING(s) sent to resynchronise went unanswered"},
         2},
    };
    for (const auto &c : cases) {
        vboard_fault_clear();
        vboard_fault(c.kind, REQ_PING, 0, 1, c.param);
        // A steady clock is used, as a change of the system time must not alter the measured wait.
        const auto t0 = std::chrono::steady_clock::now();
        lines out = printed([&] { EXPECT_EQ(do_ping(fd), -1) << c.name; });
        const auto waited = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(out, lines({"ERROR: no ACK from the MCU within 2000 ms", "ERROR: failed to read PING ack"}))
            << c.name;
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), MCU_ACK_TIMEOUT_MS)
            << c.name;
        // A failed exchange leaves the link marked as out of step. The mark makes the next
        // exchange resynchronise before it sends its own request.
        EXPECT_EQ(mcu_link_out_of_step(), 1) << c.name;

        // The log is emptied so that the requests counted below belong to the recovery alone.
        vboard_clear_log();
        mcu_status_reply st{};
        // The recovery happens inside an ordinary call: the caller gets a valid status and return
        // value 0, and what was thrown away shows only as warnings.
        out = printed([&] { EXPECT_EQ(mcu_get_status(fd, &st), 0) << c.name; });
        EXPECT_EQ(out, c.next) << c.name;
        EXPECT_FLOAT_EQ(st.temperature, 25.0f) << c.name;
        EXPECT_EQ(mcu_link_out_of_step(), 0) << c.name;
        /* on the wire: the resynchronising PINGs, then the request itself */
        const auto reqs = board_requests();
        ASSERT_EQ(reqs.size(), c.pings + 1) << c.name;
        for (size_t i = 0; i < c.pings; i++)
            EXPECT_EQ(without_id(reqs[i]), request_tail(REQ_PING, {})) << c.name;
        EXPECT_EQ(without_id(reqs[c.pings]), request_tail(REQ_GET_STATUS, {})) << c.name;
    }
}

TEST_F(McuExchange, HangUpMidAcknowledgeFailsWithOneLine)
{
    /* the header and 6 payload bytes arrive, then the port hangs up */
    vboard_fault(VBOARD_FAULT_HANGUP, REQ_PING, 0, 1, 10);
    // The name is fetched while the port is alive. ttyname returns null for a descriptor that is
    // no longer a terminal, and a std::string must not be built from null.
    const std::string port_name = ttyname(fd);
    auto [out, err] = printed_both([&] { EXPECT_EQ(do_ping(fd), -1); });
    /* The kernel hangs the slave up a moment after the master closes: a read
     * in between fails with EIO, which is reported as the read error it is. */
    EXPECT_TRUE(err.empty());
    if (out.size() == 2 && out[0].rfind("ERROR: Unable to read", 0) == 0) {
        EXPECT_EQ(out, lines({"ERROR: Unable to read " + port_name + " - Input/output error",
                              "ERROR: failed to read PING ack"}));
    } else {
        EXPECT_EQ(out, lines({"ERROR: MCU serial port hung up during an ACK (6 of 21 bytes read)",
                              "ERROR: failed to read PING ack"}));
    }
    /* a later exchange on the dead port fails at its first write */
    out = printed([&] { EXPECT_EQ(do_ping(fd), -1); });
    // The failed exchange left the link out of step, so this one starts with a resynchronising
    // PING. The write of that PING is what fails, and the lines then run outwards from the write
    // to the resynchronisation and the request.
    EXPECT_EQ(out, lines({"ERROR: failed to write to the MCU serial port - Input/output error",
                          "ERROR: failed to resynchronise with the MCU", "ERROR: failed to write PING request"}));
}

/* A request type the firmware does not know is read whole and answered with
 * nothing: a probe does not take it for one that exists. The MCU stays in
 * step with the host. */
TEST_F(McuExchange, AnUnknownRequestTypeIsNotAnswered)
{
    // 0x07 follows the last known request and 0x3F lies just below the acknowledge types; 0xC0 is
    // far from both.
    for (const uint8_t type : {0x07, 0x3F, 0xC0}) {
        vboard_clear_log();
        ASSERT_EQ(write_req(fd, type, nullptr, 0), 0);
        ASSERT_EQ(vboard_wait_requests(1, 2000), 0) << (int)type;
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 200), 0) << (int)type << ": no answer";
        mcu_ping_reply r{};
        EXPECT_EQ(mcu_ping(fd, &r), 0) << (int)type;
    }
}

/* A firmware version shorter than its field is followed by zeros. */
TEST_F(McuExchange, AShortVersionFillsItsFieldWithZeros)
{
    vboard_set_version("V1.2");
    uint8_t header[MCU_HEADER_SIZE], payload[MCU_PING_PAYLOAD_SIZE];
    // The raw calls are used instead of mcu_ping because a comparison of C strings stops at the
    // first zero and would not see the bytes behind it. The version begins at offset 12, after the
    // three words: 4 characters and 5 zeros fill its 9 bytes.
    ASSERT_EQ(write_req(fd, REQ_PING, nullptr, 0), 0);
    ASSERT_EQ(read_ack(fd, header, payload, sizeof payload), MCU_PING_PAYLOAD_SIZE);
    EXPECT_EQ(bytes(payload + 12, payload + 21), bytes({'V', '1', '.', '2', 0, 0, 0, 0, 0}));
}

/* A read that fails names the file it reads, through the log sink. (Not
 * "/": under qemu-user with a sysroot that names the sysroot.) */
TEST_F(McuExchange, AFailedReadNamesItsPort)
{
    // A directory can be opened for reading, but read on it fails with EISDIR. This gives a sure
    // read error on a descriptor that has a known path.
    const int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    uint8_t header[MCU_HEADER_SIZE], payload[8];
    auto [out, err] = printed_both([&] { EXPECT_EQ(read_ack(dir, header, payload, sizeof payload), -1); });
    close(dir);
    EXPECT_EQ(out, lines({"ERROR: Unable to read /proc - Is a directory"}));
    EXPECT_TRUE(err.empty());
}

TEST_F(McuExchange, FlushSendsTheBufferAndEmptiesIt)
{
    // The first record writes 0x5A to register 0x1234, with bit 0x80 of the high address byte
    // marking a write. The second changes that register under mask 0x0F to 0x03, which gives 0x53.
    // The result depends on both records running in the order they were stored.
    const uint8_t w1[] = {0x00, 1, 0, 0x00, 0x04, 0x00, 0x80 | 0x12, 0x34, 0x5A};
    const uint8_t w2[] = {0x01, 2, 0x12, 0x34, 0x0F, 0x03};
    ASSERT_EQ(mcu_spi_store(w1, sizeof w1), 0);
    ASSERT_EQ(mcu_spi_store(w2, sizeof w2), 0);
    EXPECT_EQ(vboard_request_count(), 0u) << "storing does no input or output";

    EXPECT_TRUE(printed([&] { EXPECT_EQ(mcu_spi_flush(fd), 0); }).empty());
    bytes payload(w1, w1 + sizeof w1);
    payload.insert(payload.end(), w2, w2 + sizeof w2);
    // Both stored records travel in one request, their bytes joined in storing order.
    ASSERT_EQ(vboard_request_count(), 1u);
    EXPECT_EQ(without_id(board_requests()[0]), request_tail(REQ_MULTIPLE_SPI, payload));
    EXPECT_EQ(vboard_reg_get(0x1234), 0x53);
    EXPECT_EQ(mcu_spi_bulk_buffer()->used, 0);
    EXPECT_EQ(mcu_spi_bulk_buffer()->count, 0);

    /* an empty buffer goes out as a request with no payload */
    EXPECT_EQ(mcu_spi_flush(fd), 0);
    EXPECT_EQ(without_id(board_requests().at(1)), request_tail(REQ_MULTIPLE_SPI, {}));
}

TEST_F(McuExchange, FailedFlushLeavesNothingToResend)
{
    const uint8_t w1[] = {0x00, 1, 0, 0x00, 0x04, 0x00, 0x80, 0x10, 0x01};
    const uint8_t w2[] = {0x01, 1, 0, 0x00, 0x04, 0x00, 0x80, 0x11, 0x02};
    ASSERT_EQ(mcu_spi_store(w1, sizeof w1), 0);
    ASSERT_EQ(mcu_spi_store(w2, sizeof w2), 0);
    // This picks the second record and gives it status 1. The line names request 1 because that is
    // the id byte of w2, not because of its position.
    vboard_fault(VBOARD_FAULT_SPI_STATUS, REQ_MULTIPLE_SPI, 0, 1, (1u << 8) | 1);
    lines out = printed([&] { EXPECT_EQ(mcu_spi_flush(fd), -1); });
    EXPECT_EQ(out, lines({"ERROR: decode_ack_spi_bulk: SPI request 1 failed with 1 - SPI_STATUS_FAIL",
                          "ERROR: invalid REQ_MULTIPLE_SPI ack",
                          "ERROR: mcu_spi_flush: failed to write SPI requests to MCU"}));
    // The buffer is emptied on failure too. Records kept here would go out again in front of the
    // next ones stored, and writes already carried out would be repeated.
    EXPECT_EQ(mcu_spi_bulk_buffer()->used, 0);
    EXPECT_EQ(mcu_spi_bulk_buffer()->count, 0);

    const uint8_t w3[] = {0x00, 1, 0, 0x00, 0x04, 0x00, 0x80, 0x12, 0x03};
    ASSERT_EQ(mcu_spi_store(w3, sizeof w3), 0);
    EXPECT_EQ(mcu_spi_flush(fd), 0);
    // The second request on the wire is the new flush with w3 alone. No PING came before it: the
    // refused acknowledge had been read to its end, so the link was still in step.
    EXPECT_EQ(without_id(board_requests().at(1)), request_tail(REQ_MULTIPLE_SPI, bytes(w3, w3 + sizeof w3)));
}

TEST_F(McuExchange, SpiWriteRefusesSizesTheHeaderCannotCarry)
{
    static uint8_t area[70000];
    // 65545 cut to the header's 16 bits would be 9, a size that looks valid, so the full value has
    // to be compared with the limit before it is narrowed.
    lines out = printed([&] { EXPECT_EQ(mcu_spi_write(fd, area, 65536 + 9), -1); });
    EXPECT_EQ(out, lines({"ERROR: payload size exceeds maximum transfer size (req:65545, max:4200)",
                          "ERROR: failed to write REQ_MULTIPLE_SPI request"}));
    EXPECT_EQ(waiting(), 0u);
    EXPECT_EQ(vboard_request_count(), 0u);
}

/* Records above the request's limit that the header could still carry:
 * 13107 empty transfer records are refused before a record is looked at,
 * with the lines of the limit, and nothing goes out. */
TEST_F(McuExchange, SpiWriteRefusesRecordsAboveTheLimitBeforeReadingThem)
{
    // 65535 is the largest size 16 bits can hold, and 65535 / 5 gives the 13107 records.
    static uint8_t area[65535];
    for (size_t i = 0; i + 5 <= sizeof area; i += 5) {
        // The id is one byte and wraps after 255. Status and length stay 0 from the static
        // storage, so each record is just its 5-byte head.
        area[i] = (uint8_t)i;
        area[i + 1] = SPI_RECORD_TRANSFER;
    }
    lines out = printed([&] { EXPECT_EQ(mcu_spi_write(fd, area, sizeof area), -1); });
    EXPECT_EQ(out, lines({"ERROR: payload size exceeds maximum transfer size (req:65535, max:4200)",
                          "ERROR: failed to write REQ_MULTIPLE_SPI request"}));
    EXPECT_EQ(waiting(), 0u);
    EXPECT_EQ(vboard_request_count(), 0u);
}

} // namespace
