/*
 * The drenn's command transport on the virtual board: frames on the spidev
 * node and records through the MCU, byte for byte, with the transfer fields
 * and the 1 ms pause before each command; the dispatch; commands too long for
 * a frame; failed transfers and records, and the calls that follow them.
 */
#include "drenn_com.h"
#include "drenn_spi.h"
#include "drenn_usb.h"
#include "melvo_com.h"
#include "melvo_mcu.h"
#include "melvo_spi.h"
#include "vdrenn.h"

#include "board_fixture.h"
#include "radio_sleeps.h"

using namespace melvo_test;

namespace {

// First byte of each frame the tests expect, and the mux number vdrenn_attach gives the virtual
// drenn, so both sides agree on the target.
constexpr uint8_t kMux = 0x01;
// One millisecond in nanoseconds, the unit of the ns field in the sleep log.
constexpr long long kOneMs = 1000000;

// Fixture with the virtual drenn attached but no road open. A test calls open_spi, open_usb or
// both, and TearDown closes whichever was opened, so a test that stops at a failed assertion
// leaves no connection to the next one.
class Drenn : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        start_board();
        vdrenn_attach(kMux);
    }
    void TearDown() override
    {
        // The spidev target is known only through this member, while the MCU connection is looked
        // up with cnx_com_target(), so it is closed even if open_usb stopped before filling
        // usb_target. Both are closed before the base class tears the board down.
        if (spi_target != nullptr)
            cnx_spi_close(spi_target);
        if (cnx_com_target() != nullptr)
            (void)printed([] { cnx_com_close(); });
        BoardTest::TearDown();
    }
    // Clears the log last, so that the counts a test reads start after whatever the open itself
    // put on the node.
    void open_spi()
    {
        ASSERT_EQ(cnx_spi_open("/dev/spidev0.0", &spi_target), 0);
        vboard_clear_log();
    }
    // The assertion in the lambda leaves only the lambda, not open_usb. The null check on the
    // target is what ends this helper when the connection could not be opened.
    void open_usb()
    {
        (void)printed([] { ASSERT_EQ(cnx_com_open(CNX_COM_USB, "/dev/ttyACM0"), 0); });
        usb_target = cnx_com_target();
        ASSERT_NE(usb_target, nullptr);
        vboard_clear_log();
    }
    /* The drenn's answer on every frame: two bytes during the mux target and
     * the opcode, then a counting pattern. */
    static bytes answer(size_t len)
    {
        // For len 5 the answer is E0 E1 3E 45 4C, as 0x30 + 2 * 7 is 0x3E. A three-byte read must
        // therefore return 3E 45 4C. If the two leading bytes were kept, or one too many dropped,
        // the data would differ.
        bytes miso(len);
        for (size_t i = 0; i < len; i++)
            miso[i] = i < 2 ? static_cast<uint8_t>(0xE0 + i) : static_cast<uint8_t>(0x30 + i * 7);
        vdrenn_set_answer(miso.data(), miso.size());
        return miso;
    }

    // Both stay null until the matching open helper has run. The tests hand them to the drenn
    // calls as the target argument.
    void *spi_target = nullptr;
    void *usb_target = nullptr;
};

// Asks twice: with a null buffer and size 0 to learn the frame's length, then with a buffer of
// that length to fetch the bytes.
bytes frame_of(size_t index)
{
    bytes f(vdrenn_frame(index, nullptr, 0));
    vdrenn_frame(index, f.data(), f.size());
    return f;
}

// Test data that climbs by 3 and wraps at 256: pattern(3, 0x21) is 21 24 27. As 3 and 256 share no
// factor, no value repeats within 256 bytes, so a lost, doubled or shifted byte shows up even in
// the longest parameter list.
bytes pattern(size_t n, uint8_t seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(seed + i * 3);
    return b;
}

// The frame expected at the drenn on either road: mux target, opcode, then the parameters. Its
// length is therefore the parameter count plus 2.
bytes command(uint8_t mux, uint8_t op, const bytes &data)
{
    bytes f = {mux, op};
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// The expected payload of a REQ_MULTIPLE_SPI request carrying one command. Five bytes go before
// the frame: three fixed ones, then the frame length with the high byte first.
bytes record(uint8_t mux, uint8_t op, const bytes &data)
{
    // The length covers mux and opcode but not the five header bytes. Three parameters give 00 05.
    // 248 parameters give 250, sent as 00 FA, and a record of 255 bytes in all.
    const size_t n = data.size() + 2;
    bytes r = {0x00, 0x01, 0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF), mux, op};
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

// One command for either road. size counts parameter bytes only, so the frame is two bytes longer.
// read selects the call and also what is expected to go out.
struct road_case {
    const char *name;
    bool read;
    size_t size;
    uint8_t op;
};

TEST_F(Drenn, SpiCommandsAreOneFrameAfterOnePause)
{
    open_spi();
    // Both directions at the smallest size, an ordinary one and the limit: 253 parameters plus mux
    // and opcode make a frame of 255 bytes.
    const road_case cases[] = {
        {"write, no parameter", false, 0, 0x80}, {"write, three bytes", false, 3, 0x8D},
        {"write, 253 bytes", false, 253, 0x0E},  {"read, no parameter", true, 0, 0x1D},
        {"read, three bytes", true, 3, 0x42},    {"read, 253 bytes", true, 253, 0x17},
    };
    for (const auto &c : cases) {
        // Log and frames are emptied for each case, so that a count of 1 and index 0 refer to this
        // command alone.
        vboard_clear_log();
        vdrenn_clear();
        const bytes miso = answer(c.size + 2);
        // A read also clocks its buffer out, and the zeros put there are what the drenn must see
        // after the opcode. A write uses a pattern, so that order and length are checked.
        const bytes sent = c.read ? bytes(c.size, 0x00) : pattern(c.size, 0x21);
        // The call works on a copy because a read overwrites its buffer. sent stays as the
        // reference for what went out and, for a write, for what must be left in the buffer.
        bytes data = sent;
        data.reserve(data.size() + 1); /* data() non-null for size 0 */
        // Restarted just before the call, so that the one pause expected below can only come from
        // the command itself.
        reset_sleeps();
        lines out = printed([&] {
            const int rc = c.read ? drenn_spi_r(spi_target, kMux, c.op, data.data(), static_cast<uint16_t>(c.size))
                                  : drenn_spi_w(spi_target, kMux, c.op, data.data(), static_cast<uint16_t>(c.size));
            EXPECT_EQ(rc, 0) << c.name;
        });
        EXPECT_TRUE(out.empty()) << c.name;
        ASSERT_EQ(vdrenn_frame_count(), 1u) << c.name;
        EXPECT_EQ(frame_of(0), command(kMux, c.op, sent)) << c.name;

        const auto seen = board_spi();
        ASSERT_EQ(seen.size(), 1u) << c.name;
        const vboard_spi_transfer &t = seen[0];
        EXPECT_STREQ(t.path, "/dev/spidev0.0");
        EXPECT_EQ(t.len, c.size + 2) << c.name;
        // The two directions fill the transfer differently: a write sets 2 MHz and 8 bits and
        // gives no receive buffer, while a read gives one and leaves both fields at 0, which
        // spidev takes as the settings of the device.
        EXPECT_EQ(t.speed_hz, c.read ? 0u : 2000000u) << c.name;
        EXPECT_EQ(t.bits_per_word, c.read ? 0 : 8) << c.name;
        EXPECT_EQ(t.rx_given, c.read ? 1 : 0) << c.name;
        EXPECT_EQ(t.delay_usecs, 0) << c.name;
        EXPECT_EQ(t.cs_change, 0) << c.name;
        EXPECT_EQ(t.tx_nbits + t.rx_nbits + t.word_delay_usecs, 0) << c.name;

        if (c.read)
            EXPECT_EQ(data, bytes(miso.begin() + 2, miso.end())) << c.name << ": the first two bytes are dropped";
        else
            EXPECT_EQ(data, sent) << c.name;

        // The length alone would not show the order. The entry also holds how many transfers had
        // been made when the sleep began, and 0 means the pause came first.
        ASSERT_EQ(sleep_log().size(), 1u) << c.name;
        EXPECT_EQ(sleep_log()[0].ns, kOneMs) << c.name;
        EXPECT_EQ(sleep_log()[0].spi_before, 0u) << c.name << ": the pause comes before the transfer";
    }
}

TEST_F(Drenn, UsbCommandsAreOneRecordSentAtOnce)
{
    open_usb();
    // The upper size is 248 here, not 253, because the five header bytes share the 255-byte record
    // with mux, opcode and parameters.
    const road_case cases[] = {
        {"write, no parameter", false, 0, 0x80}, {"write, three bytes", false, 3, 0x8D},
        {"write, 248 bytes", false, 248, 0x0E},  {"read, three bytes", true, 3, 0x42},
        {"read, 248 bytes", true, 248, 0x17},
    };
    for (const auto &c : cases) {
        vboard_clear_log();
        vdrenn_clear();
        const bytes miso = answer(c.size + 2);
        const bytes sent = c.read ? bytes(c.size, 0x00) : pattern(c.size, 0x51);
        bytes data = sent;
        data.reserve(data.size() + 1);
        reset_sleeps();
        lines out = printed([&] {
            const int rc = c.read ? drenn_usb_r(usb_target, kMux, c.op, data.data(), static_cast<uint16_t>(c.size))
                                  : drenn_usb_w(usb_target, kMux, c.op, data.data(), static_cast<uint16_t>(c.size));
            EXPECT_EQ(rc, 0) << c.name;
        });
        EXPECT_TRUE(out.empty()) << c.name << ::testing::PrintToString(out);
        // The request is compared without its id. The frame is checked separately below: it must
        // hold mux, opcode and parameters only, so the record header has to be gone before the
        // bytes reach the drenn.
        const auto reqs = board_requests();
        ASSERT_EQ(reqs.size(), 1u) << c.name;
        EXPECT_EQ(without_id(reqs[0]), request_tail(REQ_MULTIPLE_SPI, record(kMux, c.op, sent))) << c.name;
        ASSERT_EQ(vdrenn_frame_count(), 1u) << c.name;
        EXPECT_EQ(frame_of(0), command(kMux, c.op, sent)) << c.name;
        EXPECT_EQ(vboard_spi_count(), 0u) << c.name << ": nothing on the spidev node";
        if (c.read)
            EXPECT_EQ(data, bytes(miso.begin() + 2, miso.end())) << c.name;
        else
            EXPECT_EQ(data, sent) << c.name;
        ASSERT_EQ(sleep_log().size(), 1u) << c.name;
        EXPECT_EQ(sleep_log()[0].ns, kOneMs) << c.name;
        EXPECT_EQ(sleep_log()[0].requests_before, 0u) << c.name;
    }

    /* the worked example: 3 filler bytes read with opcode 0x42 */
    vboard_clear_log();
    // Three parameters and two leading bytes make the length 00 05. The answer's 99 98 fall on mux
    // and opcode and are dropped, so 0A 0B 0C is left. Every byte of the request is written out
    // here, its type 0x06 included, so that a mistake shared with record() or a changed constant
    // would still be noticed.
    bytes data = {0x00, 0x00, 0x00};
    vdrenn_set_answer(bytes({0x99, 0x98, 0x0A, 0x0B, 0x0C}).data(), 5);
    ASSERT_EQ(drenn_com_r(CNX_COM_USB, usb_target, 0x01, 0x42, data.data(), 3), 0);
    EXPECT_EQ(without_id(board_requests().at(0)),
              request_tail(0x06, {0x00, 0x01, 0x00, 0x00, 0x05, 0x01, 0x42, 0x00, 0x00, 0x00}));
    EXPECT_EQ(data, bytes({0x0A, 0x0B, 0x0C}));
}

TEST_F(Drenn, UsbRoadLeavesTheBulkBufferAlone)
{
    open_usb();
    // With write mode 1 the next register write is held in the bulk buffer instead of being sent,
    // which gives the drenn command something it could disturb.
    ASSERT_EQ(cnx_com_set_write_mode(1), 0);
    ASSERT_EQ(cnx_com_w(0x00, 0x0100, 0xAB), 0);
    ASSERT_EQ(mcu_spi_bulk_buffer()->count, 1);
    // A copy of the used part of the buffer, taken before the drenn command. It is the reference
    // for the untouched buffer and later for the payload of the flush.
    const bytes queued(mcu_spi_bulk_buffer()->bytes, mcu_spi_bulk_buffer()->bytes + mcu_spi_bulk_buffer()->used);

    const uint8_t param[2] = {0x05, 0x06};
    ASSERT_EQ(drenn_com_w(CNX_COM_USB, usb_target, kMux, 0x88, param, 2), 0);
    // Just one request may exist at this point. A second one would mean that the command had
    // pushed the queued write out early, and none that it had joined the queue.
    auto reqs = board_requests();
    ASSERT_EQ(reqs.size(), 1u) << "sent at once, in bulk mode too";
    EXPECT_EQ(without_id(reqs[0]), request_tail(REQ_MULTIPLE_SPI, record(kMux, 0x88, {0x05, 0x06})));
    EXPECT_EQ(mcu_spi_bulk_buffer()->count, 1);
    EXPECT_EQ(bytes(mcu_spi_bulk_buffer()->bytes, mcu_spi_bulk_buffer()->bytes + mcu_spi_bulk_buffer()->used), queued);

    // After the flush the register holds its value and the drenn still counts one frame, so
    // neither the queued write nor the command was sent twice or to the wrong chip.
    ASSERT_EQ(cnx_com_flush(), 0);
    reqs = board_requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(without_id(reqs[1]), request_tail(REQ_MULTIPLE_SPI, queued)) << "the flush sends only the queued write";
    EXPECT_EQ(vboard_reg_get(0x0100), 0xAB);
    EXPECT_EQ(vdrenn_frame_count(), 1u);
}

TEST_F(Drenn, DispatchPicksTheRoadByComType)
{
    // Both roads are open together, so a command sent down the wrong one would succeed and be seen
    // in the other road's count.
    open_spi();
    open_usb();
    uint8_t data[2] = {0x01, 0x02};
    ASSERT_EQ(drenn_com_w(CNX_COM_SPI, spi_target, kMux, 0x10, data, 2), 0);
    EXPECT_EQ(vboard_spi_count(), 1u);
    EXPECT_EQ(vboard_request_count(), 0u);
    vboard_clear_log();
    ASSERT_EQ(drenn_com_r(CNX_COM_USB, usb_target, kMux, 0x11, data, 2), 0);
    EXPECT_EQ(vboard_spi_count(), 0u);
    EXPECT_EQ(vboard_request_count(), 1u);
    vboard_clear_log();
    vdrenn_clear();

    /* another com type: one line, nothing sent, no pause */
    for (int type : {2, -1, 3}) {
        // Target and data are valid in these calls, so the type alone causes the refusal. The
        // write and the read print one line each, hence the two equal lines expected.
        reset_sleeps();
        lines out = printed([&] {
            EXPECT_EQ(drenn_com_w(type, spi_target, kMux, 0x10, data, 2), -1);
            EXPECT_EQ(drenn_com_r(type, usb_target, kMux, 0x10, data, 2), -1);
        });
        EXPECT_EQ(out, lines(2, "ERROR: wrong communication type (SHOULD NOT HAPPEN)")) << type;
        EXPECT_TRUE(sleep_log().empty()) << type;
    }
    /* null data or target: refused silently whatever the type, before any pause */
    const bytes kept(data, data + 2);
    // Type 2 is among these too and prints nothing, unlike in the loop above: the null check comes
    // before the type check. A null data pointer is refused even with size 0, so a command without
    // parameters still needs a non-null pointer.
    reset_sleeps();
    lines out = printed([&] {
        for (int type : {0, 1, 2}) {
            EXPECT_EQ(drenn_com_w(type, nullptr, kMux, 0x10, data, 2), -1);
            EXPECT_EQ(drenn_com_r(type, spi_target, kMux, 0x10, nullptr, 2), -1);
            EXPECT_EQ(drenn_com_w(type, usb_target, kMux, 0x10, nullptr, 0), -1);
        }
    });
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(sleep_log().empty());
    EXPECT_EQ(vdrenn_frame_count(), 0u);
    EXPECT_EQ(vboard_spi_count() + vboard_request_count(), 0u);
    EXPECT_EQ(bytes(data, data + 2), kept);
}

// Calls the roads directly, because drenn_com_w and drenn_com_r turn null away themselves, and the
// different order of pause and check on each road would not be seen through them.
TEST_F(Drenn, NullArgumentsOnTheRoads)
{
    open_spi();
    open_usb();
    uint8_t data[1] = {0x07};
    reset_sleeps();
    lines out = printed([&] {
        EXPECT_EQ(drenn_spi_w(nullptr, kMux, 0x10, data, 1), -1);
        EXPECT_EQ(drenn_spi_r(spi_target, kMux, 0x10, nullptr, 1), -1);
    });
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(sleep_log().size(), 2u) << "the spidev road pauses before it looks at its arguments";
    reset_sleeps();
    out = printed([&] {
        EXPECT_EQ(drenn_usb_w(nullptr, kMux, 0x10, data, 1), -1);
        EXPECT_EQ(drenn_usb_r(usb_target, kMux, 0x10, nullptr, 1), -1);
    });
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(sleep_log().empty()) << "the MCU road does not";
    EXPECT_EQ(vdrenn_frame_count(), 0u);
    EXPECT_EQ(vboard_spi_count() + vboard_request_count(), 0u);
}

TEST_F(Drenn, CommandsTooLongForAFrameAreRefusedBeforeAnythingIsSent)
{
    open_spi();
    open_usb();
    // Larger than any size in the table, so the refused calls never name more bytes than the
    // buffer has.
    bytes big(300, 0x5A);
    const bytes before = big;
    // size is passed to call rather than fixed inside it, so that the same entries can be used
    // again with the largest size that fits.
    struct long_case {
        const char *name;
        std::function<int(uint16_t)> call;
        uint16_t size;
        const char *line;
    };
    // Three cases are one byte over the limit of their road. The one with 300 is also over what a
    // byte can hold: cut to 8 bits it would be 44 and would seem to fit.
    const long_case cases[] = {
        {"spi write", [&](uint16_t n) { return drenn_com_w(CNX_COM_SPI, spi_target, kMux, 1, big.data(), n); }, 254,
         "ERROR: drenn_spi_w: 254 parameter bytes do not fit in one command (at most 253 over SPI)"},
        {"spi read", [&](uint16_t n) { return drenn_com_r(CNX_COM_SPI, spi_target, kMux, 1, big.data(), n); }, 300,
         "ERROR: drenn_spi_r: 300 parameter bytes do not fit in one command (at most 253 over SPI)"},
        {"usb write", [&](uint16_t n) { return drenn_com_w(CNX_COM_USB, usb_target, kMux, 1, big.data(), n); }, 249,
         "ERROR: drenn_usb_w: 249 parameter bytes do not fit in one command (at most 248 over USB)"},
        {"usb read", [&](uint16_t n) { return drenn_com_r(CNX_COM_USB, usb_target, kMux, 1, big.data(), n); }, 249,
         "ERROR: drenn_usb_r: 249 parameter bytes do not fit in one command (at most 248 over USB)"},
    };
    for (const auto &c : cases) {
        vboard_clear_log();
        lines out = printed([&] { EXPECT_EQ(c.call(c.size), -1) << c.name; });
        EXPECT_EQ(out, lines{c.line}) << c.name;
        EXPECT_EQ(vboard_spi_count() + vboard_request_count(), 0u) << c.name;
        EXPECT_EQ(vdrenn_frame_count(), 0u) << c.name;
        EXPECT_EQ(big, before) << c.name;
    }
    /* the largest commands that fit still go out whole */
    answer(255);
    // Entries 1 and 3 are the reads over SPI and USB. With mux and opcode the frames are 253 + 2 =
    // 255 and 248 + 2 = 250 bytes. They run after the loop because they overwrite big, which the
    // loop compares with before.
    EXPECT_EQ(cases[1].call(253), 0);
    EXPECT_EQ(cases[3].call(248), 0);
    ASSERT_EQ(vdrenn_frame_count(), 2u);
    EXPECT_EQ(frame_of(0).size(), 255u);
    EXPECT_EQ(frame_of(1).size(), 250u);
}

TEST_F(Drenn, FailedSpidevTransferLeavesDataAndTheNextCallWorks)
{
    open_spi();
    const bytes miso = answer(5);
    for (auto kind : {VBOARD_SPIDEV_EIO, VBOARD_SPIDEV_SHORT}) {
        bytes data = {0xC1, 0xC2, 0xC3};
        // The fault lasts for one transfer. The read uses it up, so it is armed again for the
        // write, and the two calls after that meet a working node.
        vboard_spidev_fault(kind, 1);
        lines out = printed([&] {
            EXPECT_EQ(drenn_spi_r(spi_target, kMux, 0x42, data.data(), 3), -1);
        });
        EXPECT_TRUE(out.empty()) << kind;
        EXPECT_EQ(data, bytes({0xC1, 0xC2, 0xC3})) << kind << ": a failed read writes nothing";
        vboard_spidev_fault(kind, 1);
        // A failed write reports through its return value only, as the read does. Nothing is
        // printed on this road.
        EXPECT_TRUE(printed([&] { EXPECT_EQ(drenn_spi_w(spi_target, kMux, 0x43, data.data(), 3), -1); }).empty());
        /* the next command goes through with a fresh answer */
        ASSERT_EQ(drenn_spi_r(spi_target, kMux, 0x42, data.data(), 3), 0) << kind;
        EXPECT_EQ(data, bytes(miso.begin() + 2, miso.end())) << kind;
        ASSERT_EQ(drenn_spi_w(spi_target, kMux, 0x44, data.data(), 3), 0) << kind;
    }
}

TEST_F(Drenn, FailedRecordsLeaveDataAndTheNextCallWorks)
{
    open_usb();
    const bytes miso = answer(5);
    struct fail_case {
        const char *name;
        // A function, so that the fault is armed right before the command and not while the table
        // is built, where the entries would overlap.
        std::function<void()> arm;
        lines want;
    };
    // The first two cases get a record back with a bad status, the third an acknowledge that holds
    // no record. Each way of failing ends with the same second line, and the first line tells them
    // apart.
    const fail_case cases[] = {
        {"record failed on the bus", [] { vdrenn_fail(SPI_STATUS_FAIL, 1); },
         {"ERROR: decode_ack_spi_bulk: SPI request 0 failed with 1 - SPI_STATUS_FAIL",
          "ERROR: invalid REQ_MULTIPLE_SPI ack"}},
        {"record timed out", [] { vdrenn_fail(SPI_STATUS_TIMEOUT, 1); },
         {"ERROR: decode_ack_spi_bulk: SPI request 0 failed with 3 - SPI_STATUS_TIMEOUT",
          "ERROR: invalid REQ_MULTIPLE_SPI ack"}},
        {"acknowledge without the record", [] { vboard_fault(VBOARD_FAULT_SHORT, REQ_MULTIPLE_SPI, 0, 1, 10); },
         {"ERROR: mcu_spi_write: ACK_MULTIPLE_SPI answers 0 of 1 SPI requests", "ERROR: invalid REQ_MULTIPLE_SPI ack"}},
    };
    for (const auto &c : cases) {
        // Removes what an earlier case may have left armed, so that each one fails for its own
        // reason.
        vboard_fault_clear();
        c.arm();
        bytes data = {0xC1, 0xC2, 0xC3};
        lines out = printed([&] { EXPECT_EQ(drenn_com_r(CNX_COM_USB, usb_target, kMux, 0x42, data.data(), 3), -1); });
        EXPECT_EQ(out, c.want) << c.name;
        EXPECT_EQ(data, bytes({0xC1, 0xC2, 0xC3})) << c.name << ": a failed read writes nothing";
        /* the next two commands see a link in step */
        out = printed([&] {
            EXPECT_EQ(drenn_com_r(CNX_COM_USB, usb_target, kMux, 0x42, data.data(), 3), 0) << c.name;
            EXPECT_EQ(drenn_com_w(CNX_COM_USB, usb_target, kMux, 0x43, data.data(), 3), 0) << c.name;
        });
        EXPECT_TRUE(out.empty()) << c.name << ::testing::PrintToString(out);
        EXPECT_EQ(data, bytes(miso.begin() + 2, miso.end())) << c.name;
    }
    /* a write whose record failed */
    vdrenn_fail(SPI_STATUS_FAIL, 1);
    const uint8_t p[1] = {0x01};
    lines out = printed([&] { EXPECT_EQ(drenn_usb_w(usb_target, kMux, 0x50, p, 1), -1); });
    // Only the number of lines is checked, as their text is compared in the cases above.
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(drenn_usb_w(usb_target, kMux, 0x50, p, 1), 0);
    // Neither the failed write nor the repeated one may stay in the bulk buffer, where a later
    // flush would send it again.
    EXPECT_EQ(mcu_spi_bulk_buffer()->count, 0) << "nothing was queued along the way";
}

} // namespace

namespace {

/* An MCU that does not answer, or stops halfway: the command fails with data
 * untouched, and the next two find the link in step. The MCU layer's own
 * lines are its business; only results are checked here. */
TEST_F(Drenn, SilentOrCutOffMcuAndTheCallsAfter)
{
    open_usb();
    const bytes miso = answer(5);
    for (auto kind : {VBOARD_FAULT_SILENT, VBOARD_FAULT_TRUNCATE}) {
        vboard_fault_clear();
        vboard_fault(kind, REQ_MULTIPLE_SPI, 0, 1, 6);
        bytes data = {0xC1, 0xC2, 0xC3};
        lines out = printed([&] { EXPECT_EQ(drenn_com_r(CNX_COM_USB, usb_target, kMux, 0x42, data.data(), 3), -1); });
        EXPECT_FALSE(out.empty()) << kind;
        EXPECT_EQ(data, bytes({0xC1, 0xC2, 0xC3})) << kind;
        // Two rounds, as one good call could still leave bytes behind that upset the next.
        for (int next = 0; next < 2; next++) {
            // Zeroed in each round. The expected bytes are 3E 45 4C, so a call that returned 0
            // without storing anything would be noticed.
            bytes again = {0x00, 0x00, 0x00};
            (void)printed([&] {
                EXPECT_EQ(drenn_com_r(CNX_COM_USB, usb_target, kMux, 0x42, again.data(), 3), 0) << kind << " " << next;
            });
            EXPECT_EQ(again, bytes(miso.begin() + 2, miso.end())) << kind << " " << next;
        }
    }
}

} // namespace
