/*
 * The USB link against the virtual board: opening (port settings, greeting,
 * reset), every failing step of an open, the records of each access, the
 * bulk road and its limits, closing.
 */
#include "kesto_usb.h"
#include "melvo_mcu.h"
#include "melvo_usb.h"

#include "board_fixture.h"

#include <termios.h>

#include <regex>

using namespace melvo_test;

namespace {

// A pattern, because sys_time is a running count that can't be known beforehand. The temperature
// is fixed at 25.0, so it fits only tests that leave the board's temperature as it is.
const char *const kStatusLine = R"(INFO: MCU status: sys_time:\d+ temperature:25\.0oC)";

// Fixture that keeps one handle, target, on the board's tty. Starting the board is left to the
// test or to open_link(), because some tests change cfg first. Write mode and bulk buffer are
// reached without a handle, so they are shared state and not part of target. A test that closes
// the link itself sets target to null.
class UsbLink : public BoardTest {
protected:
    void TearDown() override
    {
        // Closing sends the reset writes to the board, so it has to come before the base class
        // tears down. What it prints is caught and dropped, as a test may end with a fault that
        // makes it complain.
        if (target != nullptr)
            (void)printed([&] { cnx_usb_close(target); });
        BoardTest::TearDown();
    }
    /* Opens the link on the board; the greeting's traffic is then forgotten. */
    void open_link()
    {
        // Changes to cfg have to be made before this, since it starts the board.
        start_board();
        lines out = printed([&] { ASSERT_EQ(cnx_usb_open("/dev/ttyACM0", &target), 0); });
        ASSERT_NE(target, nullptr);
        // Five fixed lines and the status line. Only their number is checked, so a test may set
        // another temperature and still use this helper.
        ASSERT_EQ(out.size(), 6u) << ::testing::PrintToString(out);
        vboard_clear_log();
    }
    int fd() const
    {
        return *static_cast<int *>(target);
    }
    /* The one request of an access, and what it printed. */
    bytes sent_records(size_t index = 0)
    {
        const auto reqs = board_requests();
        // A request that was not sent gives an empty result and no read past the list; the
        // caller's comparison with the expected records then fails.
        if (index >= reqs.size())
            return {};
        // A request begins with four bytes, the id first and the type last of them. The SPI
        // records start right behind.
        EXPECT_EQ(reqs[index][3], REQ_MULTIPLE_SPI);
        return bytes(reqs[index].begin() + 4, reqs[index].end());
    }

    void *target = nullptr;
};

TEST_F(UsbLink, OpenSetsThePortRawGreetsTheMcuAndResetsTheConcentrator)
{
    start_board();
    lines out = printed([&] { ASSERT_EQ(cnx_usb_open("/dev/ttyACM0", &target), 0); });
    ASSERT_NE(target, nullptr);
    lines want = usb_open_lines();
    // The status line is the one extra. The test has to stop here if it is missing, because out[5]
    // is read below.
    ASSERT_EQ(out.size(), want.size() + 1);
    EXPECT_EQ(lines(out.begin(), out.begin() + 5), want);
    EXPECT_TRUE(std::regex_match(out[5], std::regex(kStatusLine))) << out[5];

    termios t{};
    ASSERT_EQ(tcgetattr(fd(), &t), 0);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_iflag & 0x1D01u, 0u);
    EXPECT_EQ(t.c_oflag & 0x1D01u, 0u);
    EXPECT_EQ(t.c_cflag & 0x140u, 0u);
    // Comparing with the mask itself asks for every one of its bits; a test for non-zero would
    // pass with a single one set. The checks against 0 above ask for the opposite, that none of
    // the bits is set. Bits outside the masks are not looked at.
    EXPECT_EQ(t.c_cflag & 0x8B0u, 0x8B0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 1);
    // F_GETFL may report further flags, so the value is cut down to the access mode and O_NONBLOCK
    // before it is compared.
    EXPECT_EQ(fcntl(fd(), F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDWR | O_NONBLOCK)
        << "read and write, non-blocking: every wait on the port is bounded";

    /* ping, status, then the five GPIO writes of the reset */
    const auto reqs = board_requests();
    ASSERT_EQ(reqs.size(), 7u);
    // The ids are taken off because no fixed value is expected for them; the loop at the end of
    // the test checks the rule they follow.
    EXPECT_EQ(without_id(reqs[0]), request_tail(REQ_PING, {}));
    EXPECT_EQ(without_id(reqs[1]), request_tail(REQ_GET_STATUS, {}));
    for (size_t i = 0; i < 5; i++) {
        const auto [pin, value] = quarn_reset()[i];
        // A GPIO write carries port 0, the pin and the value. Walking through quarn_reset() by
        // index checks the order of the five writes as well as their content.
        EXPECT_EQ(without_id(reqs[2 + i]),
                  request_tail(REQ_WRITE_GPIO, {0, static_cast<uint8_t>(pin), static_cast<uint8_t>(value)}));
    }
    // The requests show what was sent, this log shows what the board did with it; both have to
    // give the same pins in the same order.
    EXPECT_EQ(pins_of(board_gpio()), quarn_reset());

    /* ids of the link's own: 0 to 254, never the previous one's again */
    for (size_t i = 0; i < reqs.size(); i++) {
        EXPECT_LT(reqs[i][0], 255) << i;
        if (i > 0) {
            EXPECT_NE(reqs[i][0], reqs[i - 1][0]) << i;
        }
    }
}

/* The caller's own rand() sequence goes on through opens and exchanges as if
 * the link were not there: a forwarder drawing jitter from it does not get
 * the same numbers after every reopen. */
TEST_F(UsbLink, OpenAndExchangesLeaveTheCallersRandomSequenceAlone)
{
    // The first six numbers after this seed are the reference. The same seed is set again, and two
    // numbers are drawn after each of three rounds of open, read and close. If the link drew a
    // number or set a seed of its own, got would differ from want from that round on.
    srand(1234);
    int want[6];
    for (int &w : want)
        w = rand();
    srand(1234);
    start_board();
    int got[6];
    for (int round = 0; round < 3; round++) {
        (void)printed([&] { ASSERT_EQ(cnx_usb_open(vboard_tty_path(), &target), 0); });
        uint8_t v = 0;
        ASSERT_EQ(cnx_usb_r(target, 0, 0x10, &v), 0);
        (void)printed([&] { ASSERT_EQ(cnx_usb_close(target), 0); });
        target = nullptr;
        // Round 0 fills places 0 and 1, round 1 places 2 and 3, round 2 places 4 and 5, so all six
        // are set before the comparison.
        got[2 * round] = rand();
        got[2 * round + 1] = rand();
    }
    EXPECT_EQ(bytes(reinterpret_cast<uint8_t *>(got), reinterpret_cast<uint8_t *>(got + 6)),
              bytes(reinterpret_cast<uint8_t *>(want), reinterpret_cast<uint8_t *>(want + 6)));
}

TEST_F(UsbLink, BytesWaitingInThePortAreDrainedBeforeThePing)
{
    const uint8_t junk[] = {0x0A, 0xA5, 0x3C, 0xFF};
    // The bytes have to be in cfg before the board starts, so that they are waiting when the port
    // is opened. Each is reported on a line of its own, padded with a blank and not a zero, which
    // is why 0x0A is expected as "0x A".
    memcpy(cfg.pending, junk, sizeof junk);
    cfg.pending_len = sizeof junk;
    start_board();
    lines out = printed([&] { ASSERT_EQ(cnx_usb_open(vboard_tty_path(), &target), 0); });
    const lines want = {"INFO: Configuring TTY",
                        "INFO: Flushing TTY",
                        "NOTE: flushing serial port (0x A)",
                        "NOTE: flushing serial port (0xA5)",
                        "NOTE: flushing serial port (0x3C)",
                        "NOTE: flushing serial port (0xFF)",
                        "INFO: Setting TTY in blocking mode",
                        "INFO: Connect to MCU",
                        "INFO: Concentrator MCU version is V00.02.06"};
    // The status line follows these nine lines and is not compared here. The size is checked first
    // because begin() + want.size() must not run past the end of out.
    ASSERT_GE(out.size(), want.size());
    EXPECT_EQ(lines(out.begin(), out.begin() + static_cast<long>(want.size())), want);
    // Seven is the ordinary number for an open: ping, status and five reset writes. A drained byte
    // read as the start of an answer would have upset the exchange.
    EXPECT_EQ(board_requests().size(), 7u) << "the drained bytes were not taken for an answer";
}

// The leading letter does not count: X00.02.06 passes without a word, while a change in any of the
// tested digits brings a warning. A mismatch is only a warning, so the open returns 0 in all four
// rows.
TEST_F(UsbLink, VersionIsComparedFromItsSecondCharacter)
{
    const struct {
        const char *version;
        bool warns;
    } cases[] = {{"V00.02.06", false}, {"X00.02.06", false}, {"V00.02.07", true}, {"V01.02.06", true}};
    for (const auto &c : cases) {
        vboard_config_default(&cfg);
        // Nine characters and the terminating null.
        memcpy(cfg.version, c.version, 10);
        start_board();
        lines out = printed([&] { ASSERT_EQ(cnx_usb_open(vboard_tty_path(), &target), 0) << c.version; });
        lines want = usb_open_lines(c.version);
        // The warning is printed just ahead of the line that names the version, which is the last
        // one in want, so it is inserted one place before the end.
        if (c.warns)
            want.insert(want.end() - 1, std::string("WARNING: MCU version mismatch (expected:00.02.06, got:") +
                                            c.version + ")");
        ASSERT_GE(out.size(), want.size()) << c.version;
        EXPECT_EQ(lines(out.begin(), out.begin() + static_cast<long>(want.size())), want) << c.version;
        (void)printed([&] { EXPECT_EQ(cnx_usb_close(target), 0); });
        target = nullptr;
        // The next round changes cfg, which is passed on when a board is started, so this one has
        // to be stopped first.
        vboard_stop();
    }
}

/* One failing step of an open: how to make it fail, and the lines after the
 * ones that every open prints up to that step. */
struct open_failure {
    const char *name;
    const char *path; /* nullptr: the board's tty */
    vboard_fault_kind kind;
    int req_type;
    // Requests that pass before the fault may strike, counted over all types since the faults were
    // cleared. In the last row 3 lets the ping, the status and the first reset write through, so
    // the second reset write is the one hit.
    unsigned after;
    // Its meaning depends on the kind. For a wrong ack type it is the type put into the answer, so
    // 0x41 in the ping row appears as "got 0x41" in the error line.
    uint32_t param;
    // Compared with the whole output from the first line on, so a row lists the greeting lines it
    // expects too. The entry "<status>" stands for the status line, which is matched by pattern.
    lines tail;
};

// The rows go from the earliest step of an open to the latest, so each has at least as much to
// undo as the one before: first no descriptor at all, then an open port, then an MCU that has been
// greeted. In every row the slot stays null and the number of open descriptors is unchanged.
TEST_F(UsbLink, EveryFailingOpenStepReleasesWhatItTook)
{
    const lines greet = usb_open_lines();
    const open_failure cases[] = {
        {"path missing", "/nonexistent/ttyACM9", VBOARD_FAULT_NONE, -1, 0, 0,
         {"ERROR: failed to open COM port /nonexistent/ttyACM9 - No such file or directory"}},
        {"not a tty", "/dev/null", VBOARD_FAULT_NONE, -1, 0, 0,
         {"INFO: Configuring TTY", "ERROR: failed to configure COM port /dev/null"}},
        {"ping fails", nullptr, VBOARD_FAULT_ACK_TYPE, REQ_PING, 0, 0x41,
         {greet[0], greet[1], greet[2], greet[3], "ERROR: wrong ACK type for PING (expected:0x40, got 0x41)",
          "ERROR: invalid PING ack", "ERROR: failed to ping the concentrator MCU"}},
        {"status fails", nullptr, VBOARD_FAULT_ACK_TYPE, REQ_GET_STATUS, 0, 0x40,
         {greet[0], greet[1], greet[2], greet[3], greet[4],
          "ERROR: wrong ACK type for GET_STATUS (expected:0x41, got 0x40)", "ERROR: invalid GET_STATUS ack",
          "ERROR: failed to get status from the concentrator MCU"}},
        {"second reset write fails", nullptr, VBOARD_FAULT_GPIO_STATUS, REQ_WRITE_GPIO, 3, 1,
         {greet[0], greet[1], greet[2], greet[3], greet[4], "<status>",
          "ERROR: Failed to write GPIO (port:0 id:2 value:1)", "ERROR: failed to reset QUARN"}},
    };
    start_board();
    for (const auto &c : cases) {
        vboard_fault_clear();
        // Emptied for each row, so that after the loop the GPIO log holds the last row's reset and
        // nothing from earlier ones.
        vboard_clear_log();
        // Rows without a fault fail through their path alone and never get as far as the board.
        if (c.kind != VBOARD_FAULT_NONE)
            vboard_fault(c.kind, c.req_type, c.after, 1, c.param);
        const int fds_before = open_fd_count();
        void *slot = nullptr;
        lines out = printed([&] { EXPECT_EQ(cnx_usb_open(c.path ? c.path : vboard_tty_path(), &slot), -1); });
        EXPECT_EQ(slot, nullptr) << c.name << ": nothing stored for the caller";
        EXPECT_EQ(open_fd_count(), fds_before) << c.name << ": the descriptor was closed";
        // Equal lengths are needed before the loop, which uses one index for both lists.
        ASSERT_EQ(out.size(), c.tail.size()) << c.name << ::testing::PrintToString(out);
        for (size_t i = 0; i < out.size(); i++) {
            if (c.tail[i] == "<status>")
                EXPECT_TRUE(std::regex_match(out[i], std::regex(kStatusLine))) << c.name << out[i];
            else
                EXPECT_EQ(out[i], c.tail[i]) << c.name;
        }
    }
    /* all five reset writes went out although the second one failed */
    EXPECT_EQ(pins_of(board_gpio()), quarn_reset());

    /* and the board is fine for the next open */
    vboard_fault_clear();
    (void)printed([&] { EXPECT_EQ(cnx_usb_open(vboard_tty_path(), &target), 0); });
}

TEST_F(UsbLink, CloseResetsAgainAndReleasesThePort)
{
    open_link();
    // Copied before the close, since the descriptor can't be read through the handle afterwards.
    const int port = fd();
    lines out = printed([&] { EXPECT_EQ(cnx_usb_close(target), 0); });
    target = nullptr;
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(pins_of(board_gpio()), quarn_reset());
    EXPECT_EQ(fcntl(port, F_GETFD), -1) << "descriptor closed";
    EXPECT_EQ(printed([] { EXPECT_EQ(cnx_usb_close(nullptr), -1); }), lines{});
}

TEST_F(UsbLink, CloseWithAFailedResetStillReleasesThePort)
{
    open_link();
    const int port = fd();
    vboard_fault_clear(); /* count requests from here: the second write of the reset fails */
    vboard_fault(VBOARD_FAULT_GPIO_STATUS, REQ_WRITE_GPIO, 1, 1, 1);
    // The reset does not stop at the write that fails: the remaining ones are still sent, and the
    // port is closed after them. The failure is reported through the lines and the return value
    // only.
    lines out = printed([&] { EXPECT_EQ(cnx_usb_close(target), -1); });
    // The handle is gone although the close returned -1, unlike a failed SPI close, which leaves
    // it with the caller. Closing it again in TearDown would use released memory.
    target = nullptr;
    EXPECT_EQ(out, lines({"ERROR: Failed to write GPIO (port:0 id:2 value:1)", "ERROR: failed to reset QUARN",
                          "ERROR: USB PORT FAILED TO CLOSE"}));
    EXPECT_EQ(pins_of(board_gpio()), quarn_reset());
    EXPECT_EQ(fcntl(port, F_GETFD), -1);
}

/* ------------------------------------------------------------ single mode */

TEST_F(UsbLink, EachAccessSendsItsRecord)
{
    open_link();
    vboard_reg_set(0x5A12, 0x11);
    vboard_reg_set(0x5A13, 0x22);
    vboard_reg_set(0x1234, 0xFF);
    const uint8_t burst[3] = {0xA1, 0xA2, 0xA3};
    uint8_t two[2] = {0x00, 0x00};
    uint8_t one = 0;

    struct access {
        const char *name;
        std::function<int()> call;
        bytes record;
    };
    // In read and write records the fourth and fifth bytes give the length of what follows, high
    // byte first: mux, two address bytes and the data, so one written byte gives 4. A read adds a
    // filler byte, so two bytes give 3 + 1 + 2 = 6. An rmw record holds address, mask and shifted
    // value instead: two bits from bit 3 give 0x18, and 2 << 3 gives 0x10.
    const access cases[] = {
        {"write 0x3C to 0x5A12", [&] { return cnx_usb_w(target, 0x00, 0x5A12, 0x3C); },
         {0x00, 0x01, 0x00, 0x00, 0x04, 0x00, 0xDA, 0x12, 0x3C}},
        {"read two from 0x5A12", [&] { return cnx_usb_rb(target, 0x00, 0x5A12, two, 2); },
         {0x00, 0x01, 0x00, 0x00, 0x06, 0x00, 0x5A, 0x12, 0x00, 0x00, 0x00}},
        {"read one from 0xDA12: bit 15 is not sent", [&] { return cnx_usb_r(target, 0x00, 0xDA12, &one); },
         {0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x5A, 0x12, 0x00, 0x00}},
        {"rmw 0x1234 offset 3 count 2 data 2", [&] { return cnx_usb_rmw(target, 0x1234, 3, 2, 2); },
         {0x00, 0x02, 0x12, 0x34, 0x18, 0x10}},
        {"rmw data is not masked", [&] { return cnx_usb_rmw(target, 0x0001, 4, 1, 0x0F); },
         {0x00, 0x02, 0x00, 0x01, 0x10, 0xF0}},
        {"rmw of a whole byte", [&] { return cnx_usb_rmw(target, 0x0002, 0, 8, 0x5A); },
         {0x00, 0x02, 0x00, 0x02, 0xFF, 0x5A}},
        {"burst of three at 0x0100, mux 2", [&] { return cnx_usb_wb(target, 0x02, 0x0100, burst, 3); },
         {0x00, 0x01, 0x00, 0x00, 0x06, 0x02, 0x81, 0x00, 0xA1, 0xA2, 0xA3}},
    };
    for (const auto &c : cases) {
        vboard_clear_log();
        lines out = printed([&] { EXPECT_EQ(c.call(), 0) << c.name; });
        EXPECT_TRUE(out.empty()) << c.name << ::testing::PrintToString(out);
        ASSERT_EQ(vboard_request_count(), 1u) << c.name;
        EXPECT_EQ(sent_records(), c.record) << c.name;
        // The rows run in order on the same registers. The first one wrote 0x3C over the 0x11 set
        // above, so the read returns 0x3C, followed by the untouched 0x22 from 0x5A13.
        if (&c == &cases[1]) {
            EXPECT_EQ(bytes(two, two + 2), bytes({0x3C, 0x22})) << "the register bytes came back";
        }
        if (&c == &cases[2]) {
            EXPECT_EQ(one, 0x3C) << "0xDA12 reads 0x5A12";
        }
    }
    // 0xFF without the mask 0x18 is 0xE7; with 0x10 put in it becomes 0xF7.
    EXPECT_EQ(vboard_reg_get(0x1234), 0xF7);
    // The record carried 0x0F << 4 = 0xF0 uncut, and the mask 0x10 let a single bit of it through
    // to the register.
    EXPECT_EQ(vboard_reg_get(0x0001), 0xF0 & 0x10);
    EXPECT_EQ(vboard_reg_get(0x0002), 0x5A);
    EXPECT_EQ(vboard_reg_get(0x0100), 0x00) << "mux target 2 is not the concentrator";
}

TEST_F(UsbLink, FailedReadLeavesTheCallersAreaAlone)
{
    open_link();
    // The register and the caller's two bytes hold different values, so data copied out of a
    // failed answer would show in area.
    vboard_reg_set(0x0010, 0x77);
    uint8_t area[2] = {0xC1, 0xC2};
    const struct {
        const char *name;
        vboard_fault_kind kind;
        uint32_t param;
        lines expected;
    } cases[] = {
        {"spi status", VBOARD_FAULT_SPI_STATUS, 2,
         {"ERROR: decode_ack_spi_bulk: SPI request 0 failed with 2 - SPI_STATUS_WRONG_PARAM",
          "ERROR: invalid REQ_MULTIPLE_SPI ack"}},
        {"ack cut short", VBOARD_FAULT_SHORT, 1,
         {"ERROR: decode_ack_spi_bulk: SPI request 0 cut short (10 of 11 bytes)",
          "ERROR: invalid REQ_MULTIPLE_SPI ack"}},
        {"ack with no records", VBOARD_FAULT_SHORT, 11,
         {"ERROR: mcu_spi_write: ACK_MULTIPLE_SPI answers 0 of 1 SPI requests", "ERROR: invalid REQ_MULTIPLE_SPI ack"}},
        {"record shorter than the read", VBOARD_FAULT_SHORT, 6,
         {"ERROR: decode_ack_spi_bulk: SPI request 0 cut short (5 of 11 bytes)",
          "ERROR: invalid REQ_MULTIPLE_SPI ack"}},
    };
    for (const auto &c : cases) {
        vboard_fault_clear();
        vboard_fault(c.kind, REQ_MULTIPLE_SPI, 0, 1, c.param);
        lines out = printed([&] { EXPECT_EQ(cnx_usb_rb(target, 0, 0x0010, area, 2), -1) << c.name; });
        EXPECT_EQ(out, c.expected) << c.name;
        EXPECT_EQ(bytes(area, area + 2), bytes({0xC1, 0xC2})) << c.name;
    }
}

TEST_F(UsbLink, NullArgumentsAreRefusedSilently)
{
    // The link is really open, so the calls with a good handle are refused for their other
    // argument alone. The log was emptied by open_link(), so a count of 0 at the end means that
    // none of them reached the board.
    open_link();
    uint8_t b = 0;
    lines out = printed([&] {
        EXPECT_EQ(cnx_usb_open("/dev/ttyACM0", nullptr), -1);
        void *slot = nullptr;
        EXPECT_EQ(cnx_usb_open(nullptr, &slot), -1);
        EXPECT_EQ(slot, nullptr);
        EXPECT_EQ(cnx_usb_w(nullptr, 0, 0, 0), -1);
        EXPECT_EQ(cnx_usb_r(nullptr, 0, 0, &b), -1);
        EXPECT_EQ(cnx_usb_r(target, 0, 0, nullptr), -1);
        EXPECT_EQ(cnx_usb_wb(target, 0, 0, nullptr, 1), -1);
        EXPECT_EQ(cnx_usb_rb(target, 0, 0, nullptr, 1), -1);
        EXPECT_EQ(cnx_usb_rmw(nullptr, 0, 0, 1, 0), -1);
        EXPECT_EQ(cnx_usb_flush(nullptr), -1);
        EXPECT_EQ(cnx_usb_get_temperature(nullptr, nullptr), -1);
        EXPECT_EQ(cnx_usb_get_temperature(target, nullptr), -1);
    });
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(vboard_request_count(), 0u);
}

TEST_F(UsbLink, TemperatureComesFromTheStatus)
{
    // In hundredths of a degree, so -2500 has to come back as -25.0. A negative value also shows
    // that the sign survives the way through the status answer.
    cfg.temperature_centi = -2500;
    open_link();
    float t = 0;
    EXPECT_EQ(cnx_usb_get_temperature(target, &t), 0);
    EXPECT_FLOAT_EQ(t, -25.0f);
    // 0x47 is refused while the ack is being read, hence "failed to read". The open test uses
    // 0x40, the type of the ping's ack, which passes the reading and is refused by the decoder as
    // "invalid". The two lead to different lines.
    vboard_fault(VBOARD_FAULT_ACK_TYPE, REQ_GET_STATUS, 0, 1, 0x47);
    // A value the board does not report, so that the last check can tell whether the failed call
    // wrote to t.
    t = 99;
    lines out = printed([&] { EXPECT_EQ(cnx_usb_get_temperature(target, &t), -1); });
    EXPECT_EQ(out, lines({"ERROR: received wrong ACK type (0x47)", "ERROR: failed to read GET_STATUS ack",
                          "ERROR: failed to get status from the concentrator MCU"}));
    EXPECT_EQ(t, 99);
}

TEST_F(UsbLink, HangUpDuringAnAccessFails)
{
    open_link();
    // The port goes away after six bytes of the answer. Four of them are its header, which leaves
    // 2 of the 10 bytes of the record, as the error line says.
    vboard_fault(VBOARD_FAULT_HANGUP, REQ_MULTIPLE_SPI, 0, 1, 6);
    uint8_t v = 0x42;
    auto [out, err] = printed_both([&] { EXPECT_EQ(cnx_usb_r(target, 0, 0x0001, &v), -1); });
    EXPECT_TRUE(err.empty());
    /* a read in the moment before the kernel hangs the slave up gets EIO */
    const std::string eio = "ERROR: Unable to read /dev/ttyACM0 - Input/output error";
    // Two outcomes are possible, depending on timing. The expected line is chosen by what was
    // printed: if it is not the read error, it has to be the hang-up line, so any other text still
    // fails.
    const std::string first =
        (!out.empty() && out[0] == eio) ? eio : "ERROR: MCU serial port hung up during an ACK (2 of 10 bytes read)";
    EXPECT_EQ(out, lines({first, "ERROR: failed to read REQ_MULTIPLE_SPI ack"}));
    EXPECT_EQ(v, 0x42);
}

/* ------------------------------------------------------------- sizes */

TEST_F(UsbLink, OversizeBurstsAreRefusedWithoutTouchingTheBoard)
{
    open_link();
    // Source of the writes and target of the reads alike, and long enough for the largest 16-bit
    // size in the table.
    static bytes data(65535, 0x5A);
    struct size_case {
        const char *name;
        unsigned mode;
        bool write;
        uint16_t size;
        int expected;
        lines out;
    };
    // A write record is 8 bytes longer than its data and a read record 9, so 4193 + 8 and 4192 + 9
    // both come to 4201, one more than a transfer may carry. The largest single bursts are
    // therefore 4192 bytes written and 4191 read.
    const lines too_big_4201 = {"ERROR: payload size exceeds maximum transfer size (req:4201, max:4200)",
                                "ERROR: failed to write REQ_MULTIPLE_SPI request"};
    // Three limits are met in turn. A record longer than 65535 bytes is refused by the burst call
    // itself, in both modes: 65528 + 8 is one too many, while 65527 + 8 still passes and fails at
    // the 4200 of a transfer. In bulk mode the buffer of 4096 bytes decides: 4089 + 8 is 4097.
    const size_case cases[] = {
        {"single write of 4192", 0, true, 4192, 0, {}},
        {"single write of 4193", 0, true, 4193, -1, too_big_4201},
        {"single read of 4191", 0, false, 4191, 0, {}},
        {"single read of 4192", 0, false, 4192, -1, too_big_4201},
        {"single write of 5000", 0, true, 5000, -1,
         {"ERROR: payload size exceeds maximum transfer size (req:5008, max:4200)",
          "ERROR: failed to write REQ_MULTIPLE_SPI request"}},
        {"single write of 65527: record of 65535", 0, true, 65527, -1,
         {"ERROR: payload size exceeds maximum transfer size (req:65535, max:4200)",
          "ERROR: failed to write REQ_MULTIPLE_SPI request"}},
        {"single write of 65528: no 16-bit record length", 0, true, 65528, -1,
         {"ERROR: cnx_usb_wb: burst of 65528 bytes does not fit one SPI record"}},
        {"single read of 65526", 0, false, 65526, -1,
         {"ERROR: payload size exceeds maximum transfer size (req:65535, max:4200)",
          "ERROR: failed to write REQ_MULTIPLE_SPI request"}},
        {"single read of 65527", 0, false, 65527, -1,
         {"ERROR: cnx_usb_rb: burst of 65527 bytes does not fit one SPI record"}},
        {"bulk write of 4089", 1, true, 4089, -1,
         {"ERROR: cannot insert a new SPI request in bulk buffer - buffer full"}},
        {"bulk write of 5000", 1, true, 5000, -1,
         {"ERROR: cannot insert a new SPI request in bulk buffer - buffer full"}},
        {"bulk write of 65535", 1, true, 65535, -1,
         {"ERROR: cnx_usb_wb: burst of 65535 bytes does not fit one SPI record"}},
        {"bulk read of 65535", 1, false, 65535, -1,
         {"ERROR: cnx_usb_rb: burst of 65535 bytes does not fit one SPI record"}},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(cnx_usb_set_write_mode(c.mode), 0);
        vboard_clear_log();
        lines out = printed([&] {
            EXPECT_EQ(c.write ? cnx_usb_wb(target, 0, 0x0000, data.data(), c.size)
                              : cnx_usb_rb(target, 0, 0x0000, data.data(), c.size),
                      c.expected)
                << c.name;
        });
        EXPECT_EQ(out, c.out) << c.name;
        // A refused burst must cost no traffic, not even part of a request. The next check adds
        // that a refused bulk record leaves nothing behind in the buffer.
        EXPECT_EQ(vboard_request_count(), c.expected == 0 ? 1u : 0u) << c.name;
        EXPECT_EQ(mcu_spi_bulk_buffer()->used, 0) << c.name;
    }
    /* the largest record that fits the bulk buffer */
    ASSERT_EQ(cnx_usb_set_write_mode(1), 0);
    // 4088 + 8 fills the 4096 bytes exactly.
    EXPECT_EQ(cnx_usb_wb(target, 0, 0x0000, data.data(), 4088), 0);
    EXPECT_EQ(mcu_spi_bulk_buffer()->used, 4096);
}

/* --------------------------------------------------------------- bulk road */

TEST_F(UsbLink, BulkWritesTravelAsOneRequestAtFlush)
{
    open_link();
    ASSERT_EQ(cnx_usb_set_write_mode(1), 0);
    lines out = printed([&] {
        EXPECT_EQ(cnx_usb_w(target, 0, 0x0010, 0xA0), 0);
        EXPECT_EQ(cnx_usb_w(target, 0, 0x0011, 0xA1), 0);
        EXPECT_EQ(cnx_usb_w(target, 0, 0x0012, 0xA2), 0);
    });
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(vboard_request_count(), 0u) << "nothing goes out before the flush";
    EXPECT_EQ(mcu_spi_bulk_buffer()->count, 3);
    uint8_t b = 0;
    // A read has to hand back its data at once, which a stored record can't do, so it is refused
    // as long as bulk mode is on. The stored writes are not disturbed.
    out = printed([&] { EXPECT_EQ(cnx_usb_r(target, 0, 0x0010, &b), -1); });
    EXPECT_EQ(out, lines{"ERROR: USB READ BURST FAILURE - bulk mode is enabled"});

    out = printed([&] { EXPECT_EQ(cnx_usb_flush(target), 0); });
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(vboard_request_count(), 1u);
    // The records stand in the order in which they were stored. Each starts with its id, counted
    // up from 0 for the batch.
    EXPECT_EQ(sent_records(), bytes({0x00, 0x01, 0x00, 0x00, 0x04, 0x00, 0x80, 0x10, 0xA0,
                                     0x01, 0x01, 0x00, 0x00, 0x04, 0x00, 0x80, 0x11, 0xA1,
                                     0x02, 0x01, 0x00, 0x00, 0x04, 0x00, 0x80, 0x12, 0xA2}));
    EXPECT_EQ(vboard_reg_get(0x0012), 0xA2);
    EXPECT_EQ(mcu_spi_bulk_buffer()->used, 0);

    /* back in single mode, and the ids start again at 0 */
    EXPECT_EQ(cnx_usb_r(target, 0, 0x0011, &b), 0);
    EXPECT_EQ(b, 0xA1);
    ASSERT_EQ(cnx_usb_set_write_mode(1), 0);
    EXPECT_EQ(cnx_usb_rmw(target, 0x0010, 0, 4, 0x5), 0);
    // The first byte of the buffer is the id of the first stored record, so this shows the counter
    // back at 0 after the flush.
    EXPECT_EQ(mcu_spi_bulk_buffer()->bytes[0], 0x00);
    EXPECT_EQ(cnx_usb_flush(target), 0);
    // The rmw replaced the low four bits of the 0xA0 written earlier with 5.
    EXPECT_EQ(vboard_reg_get(0x0010), 0xA5);
}

// A flush in single mode is an error, a flush in bulk mode with nothing stored is not. The empty
// flush still ends bulk mode, so the same call right after it fails.
TEST_F(UsbLink, FlushOutsideBulkModeOrWithNothingStored)
{
    open_link();
    lines out = printed([&] { EXPECT_EQ(cnx_usb_flush(target), -1); });
    EXPECT_EQ(out, lines{"ERROR: cnx_usb_flush: cannot flush in single write mode"});

    ASSERT_EQ(cnx_usb_set_write_mode(1), 0);
    out = printed([&] { EXPECT_EQ(cnx_usb_flush(target), 0); });
    EXPECT_EQ(out, lines{"INFO: no SPI request to flush"});
    out = printed([&] { EXPECT_EQ(cnx_usb_flush(target), -1); });
    EXPECT_EQ(out, lines{"ERROR: cnx_usb_flush: cannot flush in single write mode"}) << "single mode again";
    EXPECT_EQ(vboard_request_count(), 0u);
}

TEST_F(UsbLink, RecordsQueuedByTheAuxiliaryRadioAloneAreLeftForItsFlush)
{
    open_link();
    // A record in the auxiliary radio's form: the third byte is 1 where the concentrator's records
    // have 0, and a length of 2 is followed by two bytes. It goes straight into the shared buffer,
    // so the concentrator's side has not counted it as one of its own.
    const uint8_t aux[] = {0x00, 1, 1, 0x00, 0x02, 0x80, 0x01};
    ASSERT_EQ(mcu_spi_store(aux, sizeof aux), 0);
    ASSERT_EQ(cnx_usb_set_write_mode(1), 0);
    lines out = printed([&] { EXPECT_EQ(cnx_usb_flush(target), 0); });
    EXPECT_EQ(out, lines{"INFO: no SPI request to flush"});
    EXPECT_EQ(vboard_request_count(), 0u);
    EXPECT_EQ(mcu_spi_bulk_buffer()->count, 1);

    /* once we queue one of ours, the flush sends both */
    ASSERT_EQ(cnx_usb_set_write_mode(1), 0);
    ASSERT_EQ(cnx_usb_w(target, 0, 0x0020, 0x20), 0);
    EXPECT_EQ(cnx_usb_flush(target), 0);
    // Both records carry id 0, because each side numbers its own. The buffer keeps them in the
    // order of storing, so the auxiliary radio's comes first.
    bytes want(aux, aux + sizeof aux);
    want.insert(want.end(), {0x00, 0x01, 0x00, 0x00, 0x04, 0x00, 0x80, 0x20, 0x20});
    EXPECT_EQ(sent_records(), want);
}

/* The bulk buffer is shared with the auxiliary radio's transport, and a
 * flush by either sends, or loses, the records of both. A flush returns 0
 * only when every record its own side queued was carried out: records that
 * the other side's failed flush took with it fail this side's next flush,
 * with a line that says so, and nothing is sent for them. */
TEST_F(UsbLink, RecordsLostByTheOtherSidesFailedFlushFailThisSidesFlush)
{
    open_link();
    const uint8_t tag = 0x01;
    const lines kestos_failure = {"ERROR: decode_ack_spi_bulk: SPI request 0 failed with 1 - SPI_STATUS_FAIL",
                                  "ERROR: invalid REQ_MULTIPLE_SPI ack",
                                  "ERROR: mcu_spi_flush: failed to write SPI requests to MCU",
                                  "ERROR: Failed to flush kesto USB write buffer"};

    /* the kesto's flush fails and takes the concentrator's write with it */
    vboard_reg_set(0x7100, 36);
    ASSERT_EQ(cnx_usb_set_write_mode(1), 0);
    ASSERT_EQ(cnx_usb_w(target, 0, 0x7100, 50), 0);
    ASSERT_EQ(kesto_usb_set_write_mode(1), 0);
    ASSERT_EQ(kesto_usb_w(target, 0xC1, &tag, 1), 0);
    // The upper part of the parameter picks the record within the request, the low byte is the
    // status it gets. Here it is record 0, the concentrator's write, which was stored first.
    vboard_fault(VBOARD_FAULT_SPI_STATUS, REQ_MULTIPLE_SPI, 0, 1, (0u << 8) | 1);
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_usb_flush(target), -1); }), kestos_failure);
    EXPECT_EQ(vboard_reg_get(0x7100), 36);
    // Emptied so that the count below covers this flush alone, which has to fail without sending
    // anything.
    vboard_clear_log();
    lines out = printed([&] { EXPECT_EQ(cnx_usb_flush(target), -1); });
    EXPECT_EQ(out, lines{"ERROR: cnx_usb_flush: 1 SPI requests stored in bulk mode were lost when another flush of "
                         "the bulk buffer failed"});
    EXPECT_EQ(vboard_request_count(), 0u);
    EXPECT_EQ(vboard_reg_get(0x7100), 36);

    /* the other way round */
    ASSERT_EQ(kesto_usb_set_write_mode(1), 0);
    ASSERT_EQ(kesto_usb_w(target, 0xC1, &tag, 1), 0);
    ASSERT_EQ(cnx_usb_set_write_mode(1), 0);
    ASSERT_EQ(cnx_usb_w(target, 0, 0x7100, 51), 0);
    // This time the kesto's record was stored first, so index 1 is again the concentrator's write
    // that fails, and the kesto's record is lost along with it.
    vboard_fault(VBOARD_FAULT_SPI_STATUS, REQ_MULTIPLE_SPI, 0, 1, (1u << 8) | 1);
    (void)printed([&] { EXPECT_EQ(cnx_usb_flush(target), -1); });
    vboard_clear_log();
    out = printed([&] { EXPECT_EQ(kesto_usb_flush(target), -1); });
    EXPECT_EQ(out, lines{"ERROR: kesto_usb_flush: 1 kesto requests stored in bulk mode were lost when another flush "
                         "of the bulk buffer failed"});
    EXPECT_EQ(vboard_request_count(), 0u) << "no empty request for records that are gone";

    /* a flush that carried the other side's records is their success */
    ASSERT_EQ(cnx_usb_set_write_mode(1), 0);
    ASSERT_EQ(cnx_usb_w(target, 0, 0x7100, 52), 0);
    ASSERT_EQ(kesto_usb_set_write_mode(1), 0);
    ASSERT_EQ(kesto_usb_w(target, 0xC1, &tag, 1), 0);
    EXPECT_TRUE(printed([&] { EXPECT_EQ(kesto_usb_flush(target), 0); }).empty());
    EXPECT_EQ(vboard_reg_get(0x7100), 52);
    // The kesto's flush carried the write out, as the register shows. The concentrator's side
    // therefore has neither a record left to send nor a lost one to report, and returns 0.
    EXPECT_EQ(printed([&] { EXPECT_EQ(cnx_usb_flush(target), 0); }), lines{"INFO: no SPI request to flush"});
}

// 4089 bytes make a record of 4097, one more than the buffer holds. The refused attempt has
// already moved the counter from 0 to 1, so the next record carries id 1 although it is the first
// one in the buffer.
TEST_F(UsbLink, RefusedStoreStillUsesUpAnId)
{
    open_link();
    static bytes big(4089, 0);
    ASSERT_EQ(cnx_usb_set_write_mode(1), 0);
    lines out = printed([&] { EXPECT_EQ(cnx_usb_wb(target, 0, 0, big.data(), 4089), -1); });
    EXPECT_EQ(out, lines{"ERROR: cannot insert a new SPI request in bulk buffer - buffer full"});
    EXPECT_EQ(cnx_usb_w(target, 0, 0x0030, 0x30), 0);
    EXPECT_EQ(cnx_usb_flush(target), 0);
    EXPECT_EQ(sent_records(), bytes({0x01, 0x01, 0x00, 0x00, 0x04, 0x00, 0x80, 0x30, 0x30}));
}

TEST_F(UsbLink, FlushAfter256StoreAttemptsSendsWhatWasStored)
{
    open_link();
    ASSERT_EQ(cnx_usb_set_write_mode(1), 0);
    // 255 records of 9 bytes take 2295 of the 4096, so it is the number of records and not the
    // space that stops the next one.
    for (int i = 0; i < 255; i++)
        ASSERT_EQ(cnx_usb_w(target, 0, static_cast<uint16_t>(0x0200 + i), static_cast<uint8_t>(i)), 0) << i;
    /* the 256th attempt is refused, and the 8-bit id is back at 0 */
    lines out = printed([&] { EXPECT_EQ(cnx_usb_w(target, 0, 0x0300, 0xFF), -1); });
    EXPECT_EQ(out, lines{"ERROR: cannot insert a new SPI request in bulk buffer - too many requests"});

    // The counter stands at 0 here, just as it does when nothing was stored. A flush that went by
    // the counter would take the buffer for empty and leave all 255 records unsent.
    out = printed([&] { EXPECT_EQ(cnx_usb_flush(target), 0); });
    EXPECT_TRUE(out.empty()) << ::testing::PrintToString(out);
    ASSERT_EQ(vboard_request_count(), 1u);
    const bytes records = sent_records();
    ASSERT_EQ(records.size(), 255u * 9);
    for (size_t i = 0; i < 255; i++)
        EXPECT_EQ(records[i * 9], i) << "record id " << i;
    // The last of the stored writes went to 0x0200 + 254 with the value 254.
    EXPECT_EQ(vboard_reg_get(0x0200 + 254), 254);
    EXPECT_EQ(mcu_spi_bulk_buffer()->count, 0);
}

TEST_F(UsbLink, FailedFlushReturnsToSingleModeWithAnEmptyBuffer)
{
    open_link();
    ASSERT_EQ(cnx_usb_set_write_mode(1), 0);
    ASSERT_EQ(cnx_usb_w(target, 0, 0x0040, 0x40), 0);
    ASSERT_EQ(cnx_usb_w(target, 0, 0x0041, 0x41), 0);
    // Fails the second of the two records, index 1 with status 1. One failed record is enough to
    // fail the whole flush.
    vboard_fault(VBOARD_FAULT_SPI_STATUS, REQ_MULTIPLE_SPI, 0, 1, (1u << 8) | 1);
    lines out = printed([&] { EXPECT_EQ(cnx_usb_flush(target), -1); });
    EXPECT_EQ(out, lines({"ERROR: decode_ack_spi_bulk: SPI request 1 failed with 1 - SPI_STATUS_FAIL",
                          "ERROR: invalid REQ_MULTIPLE_SPI ack",
                          "ERROR: mcu_spi_flush: failed to write SPI requests to MCU",
                          "ERROR: Failed to flush USB write buffer"}));
    EXPECT_EQ(mcu_spi_bulk_buffer()->used, 0);

    // A failed flush ends bulk mode as a successful one does, so a repeated flush is refused and
    // does not send the old records again.
    out = printed([&] { EXPECT_EQ(cnx_usb_flush(target), -1); });
    EXPECT_EQ(out, lines{"ERROR: cnx_usb_flush: cannot flush in single write mode"});

    ASSERT_EQ(cnx_usb_set_write_mode(1), 0);
    ASSERT_EQ(cnx_usb_w(target, 0, 0x0042, 0x42), 0);
    EXPECT_EQ(cnx_usb_flush(target), 0);
    // The log was not emptied in between: request 0 is the flush that failed, request 1 this one.
    EXPECT_EQ(sent_records(1), bytes({0x00, 0x01, 0x00, 0x00, 0x04, 0x00, 0x80, 0x42, 0x42}))
        << "only the new record, with id 0";
}

TEST_F(UsbLink, SettingTheModeKeepsStoredRecordsAndTheCounter)
{
    open_link();
    ASSERT_EQ(cnx_usb_set_write_mode(1), 0);
    // These two take ids 0 and 1, which leaves the counter at 2 for what follows.
    ASSERT_EQ(cnx_usb_w(target, 0, 0x0060, 0x60), 0);
    ASSERT_EQ(cnx_usb_rmw(target, 0x0061, 0, 8, 0x61), 0);
    /* back to single mode without a flush: the two records stay queued, and
     * records sent now carry the counter (2) but do not advance it */
    ASSERT_EQ(cnx_usb_set_write_mode(0), 0);
    EXPECT_EQ(mcu_spi_bulk_buffer()->count, 2);
    vboard_clear_log();
    EXPECT_EQ(cnx_usb_w(target, 0, 0x0062, 0x62), 0);
    EXPECT_EQ(sent_records(), bytes({0x02, 0x01, 0x00, 0x00, 0x04, 0x00, 0x80, 0x62, 0x62}));
    vboard_clear_log();
    EXPECT_EQ(cnx_usb_rmw(target, 0x0063, 0, 8, 0x63), 0);
    EXPECT_EQ(sent_records(), bytes({0x02, 0x02, 0x00, 0x63, 0xFF, 0x63}));
    EXPECT_EQ(mcu_spi_bulk_buffer()->count, 2);

    ASSERT_EQ(cnx_usb_set_write_mode(1), 0);
    // Takes id 2, which the two single sends carried without using it up. The flush then sends ids
    // 0, 1 and 2 without a gap, and the records sent in between are not among them.
    ASSERT_EQ(cnx_usb_w(target, 0, 0x0064, 0x64), 0);
    vboard_clear_log();
    EXPECT_EQ(cnx_usb_flush(target), 0);
    EXPECT_EQ(sent_records(), bytes({0x00, 0x01, 0x00, 0x00, 0x04, 0x00, 0x80, 0x60, 0x60,
                                     0x01, 0x02, 0x00, 0x61, 0xFF, 0x61,
                                     0x02, 0x01, 0x00, 0x00, 0x04, 0x00, 0x80, 0x64, 0x64}));
    EXPECT_EQ(vboard_reg_get(0x0061), 0x61);
    EXPECT_EQ(vboard_reg_get(0x0064), 0x64);
}

TEST_F(UsbLink, WriteModeAboveOneIsRefused)
{
    open_link();
    ASSERT_EQ(cnx_usb_set_write_mode(1), 0);
    // Only 0 and 1 are accepted. A refused value must leave the mode as it was, so the write below
    // is stored and not sent.
    lines out = printed([] { EXPECT_EQ(cnx_usb_set_write_mode(2), -1); });
    EXPECT_EQ(out, lines{"ERROR: wrong write mode"});
    ASSERT_EQ(cnx_usb_w(target, 0, 0x0050, 0x50), 0);
    EXPECT_EQ(vboard_request_count(), 0u) << "still in bulk mode";
    EXPECT_EQ(cnx_usb_flush(target), 0);
    // A full chunk fits a single transfer both ways: 4096 + 8 is 4104 for a write and 4096 + 9 is
    // 4105 for a read, below the limit of 4200.
    EXPECT_EQ(cnx_usb_chunk_size(), 4096u);
}

} // namespace
