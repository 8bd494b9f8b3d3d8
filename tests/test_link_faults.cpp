/*
 * The concentrator link against an MCU that misbehaves the way USB serial
 * links do: answers that come late, stop half-way or are too long for their
 * area, acknowledges that leave records out, a port that stops taking bytes,
 * a storm of signals, a second program on the same port. Each case is judged
 * by the failing call and by the calls after it: they must return the
 * registers' values, never bytes of the failed exchange.
 */
#include "melvo_com.h"
#include "melvo_mcu.h"
#include "melvo_usb.h"

#include "board_fixture.h"
#include "full_port.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <thread>

using namespace melvo_test;

namespace {

class LinkFaults : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        start_board();
        lines out = printed([&] { ASSERT_EQ(cnx_com_open(CNX_COM_USB, "/dev/ttyACM0"), 0); });
        ASSERT_EQ(out.size(), 7u) << ::testing::PrintToString(out);
        for (uint16_t a = 0; a < 16; a++)
            vboard_reg_set(static_cast<uint16_t>(0x5A00 + 0x10 * a), static_cast<uint8_t>(0x11 * a));
        vboard_clear_log();
    }
    void TearDown() override
    {
        vboard_fault_clear();
        (void)printed([] { cnx_com_close(); });
        BoardTest::TearDown();
    }
    /* Reads the test registers 0x5A10, 0x5A20, ... and expects their values,
     * with nothing printed. */
    void expect_registers_read_back(const char *what)
    {
        for (uint16_t a = 1; a < 6; a++) {
            uint8_t v = 0xEE;
            lines out = printed([&] { EXPECT_EQ(cnx_com_r(0, static_cast<uint16_t>(0x5A00 + 0x10 * a), &v), 0); });
            EXPECT_EQ(v, 0x11 * a) << what << ", register 0x5A" << a << "0";
            EXPECT_TRUE(out.empty()) << what << ": " << ::testing::PrintToString(out);
        }
    }
    int port_fd() const
    {
        return *static_cast<int *>(cnx_com_target());
    }
};

long long ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

const lines kReadTimedOut = {"ERROR: no ACK from the MCU within 2000 ms", "ERROR: failed to read REQ_MULTIPLE_SPI ack"};

/* Answers that arrive after the bound, whole or in part: the failing read
 * returns -1 and leaves the caller's byte alone; the next read discards the
 * late bytes (one line each) and returns the right value; the ones after it
 * print nothing. */
TEST_F(LinkFaults, LateOrUnfinishedAnswersAreNeverTakenForTheNextOne)
{
    const struct {
        const char *name;
        vboard_fault_kind kind;
        uint32_t param;
        lines recovering;
    } cases[] = {
        {"whole answer 2.6 s late", VBOARD_FAULT_DELAY, 2600,
         {"WARNING: discarded a stale ACK from the MCU (type 0x46, 10 payload bytes)"}},
        {"answer stops after its header for 2.6 s", VBOARD_FAULT_STALL, (2600u << 16) | 4,
         {"WARNING: discarded the rest of an unfinished ACK from the MCU (10 bytes)"}},
        {"answer stops after 2 header bytes for 2.6 s", VBOARD_FAULT_STALL, (2600u << 16) | 2,
         {"WARNING: discarded a stale ACK from the MCU (type 0x46, 10 payload bytes)"}},
        {"answer stops after 7 payload bytes for 2.6 s", VBOARD_FAULT_STALL, (2600u << 16) | 11,
         {"WARNING: discarded the rest of an unfinished ACK from the MCU (3 bytes)"}},
    };
    for (const auto &c : cases) {
        vboard_fault_clear();
        vboard_fault(c.kind, REQ_MULTIPLE_SPI, 0, 1, c.param);
        uint8_t v = 0xC5;
        const auto t0 = std::chrono::steady_clock::now();
        lines out = printed([&] { EXPECT_EQ(cnx_com_r(0, 0x5A10, &v), -1) << c.name; });
        EXPECT_GE(ms_since(t0), MCU_ACK_TIMEOUT_MS) << c.name;
        EXPECT_EQ(out, kReadTimedOut) << c.name;
        EXPECT_EQ(v, 0xC5) << c.name;

        /* the next read waits for the late bytes and throws them away */
        out = printed([&] { EXPECT_EQ(cnx_com_r(0, 0x5A20, &v), 0) << c.name; });
        EXPECT_EQ(v, 0x22) << c.name;
        EXPECT_EQ(out, c.recovering) << c.name;
        expect_registers_read_back(c.name);
    }
}

/* An acknowledge refused before its payload is read: the payload is
 * discarded by the next exchange, not read as its header. */
TEST_F(LinkFaults, PayloadRefusedUnreadIsDiscardedBeforeTheNextAnswer)
{
    vboard_fault(VBOARD_FAULT_OVERSIZE, REQ_GET_STATUS, 0, 1, 1);
    float t = 0;
    lines out = printed([&] { EXPECT_EQ(cnx_com_get_temperature(&t), -1); });
    EXPECT_EQ(out, lines({"ERROR: not enough memory to store all data (7)", "ERROR: failed to read GET_STATUS ack",
                          "ERROR: failed to get status from the concentrator MCU"}));
    out = printed([&] { EXPECT_EQ(cnx_com_get_temperature(&t), 0); });
    EXPECT_EQ(out, lines({"WARNING: discarded the rest of an unfinished ACK from the MCU (7 bytes)"}));
    EXPECT_FLOAT_EQ(t, 25.0f);
    expect_registers_read_back("after a refused status");
}

/* The MCU never said it performed a record it did not answer. */
TEST_F(LinkFaults, AnAcknowledgeMustAnswerEveryRecord)
{
    /* a bulk flush of 3 writes answered with 2 records */
    ASSERT_EQ(cnx_com_set_write_mode(1), 0);
    for (uint16_t a = 0; a < 3; a++)
        ASSERT_EQ(cnx_com_w(0, static_cast<uint16_t>(0x6000 + a), 0x70), 0);
    vboard_fault(VBOARD_FAULT_FEWER_RECORDS, REQ_MULTIPLE_SPI, 0, 1, 1);
    lines out = printed([&] { EXPECT_EQ(cnx_com_flush(), -1); });
    EXPECT_EQ(out, lines({"ERROR: mcu_spi_write: ACK_MULTIPLE_SPI answers 2 of 3 SPI requests",
                          "ERROR: invalid REQ_MULTIPLE_SPI ack", "ERROR: mcu_spi_flush: failed to write SPI requests to MCU",
                          "ERROR: Failed to flush USB write buffer"}));

    /* a single write answered with an empty acknowledge */
    vboard_fault(VBOARD_FAULT_FEWER_RECORDS, REQ_MULTIPLE_SPI, 0, 1, 1);
    out = printed([&] { EXPECT_EQ(cnx_com_w(0, 0x6010, 0x71), -1); });
    EXPECT_EQ(out, lines({"ERROR: mcu_spi_write: ACK_MULTIPLE_SPI answers 0 of 1 SPI requests",
                          "ERROR: invalid REQ_MULTIPLE_SPI ack"}));

    /* a read answered with an empty acknowledge hands back nothing */
    vboard_fault(VBOARD_FAULT_FEWER_RECORDS, REQ_MULTIPLE_SPI, 0, 1, 1);
    uint8_t v = 0xC5;
    out = printed([&] { EXPECT_EQ(cnx_com_r(0, 0x5A30, &v), -1); });
    EXPECT_EQ(out, lines({"ERROR: mcu_spi_write: ACK_MULTIPLE_SPI answers 0 of 1 SPI requests",
                          "ERROR: invalid REQ_MULTIPLE_SPI ack"}));
    EXPECT_EQ(v, 0xC5);
    expect_registers_read_back("after short acknowledges");
}

/* An empty request still succeeds on an empty acknowledge. */
TEST_F(LinkFaults, AnEmptyRequestNeedsNoRecords)
{
    uint8_t none = 0;
    lines out = printed([&] { EXPECT_EQ(mcu_spi_write(port_fd(), &none, 0), 0); });
    EXPECT_TRUE(out.empty()) << ::testing::PrintToString(out);
    EXPECT_EQ(mcu_link_out_of_step(), 0);
}

/* The MCU stops reading: the port fills up and a request cannot go out
 * whole. The write gives up within the bound, and once the MCU reads again
 * the link recovers by itself. */
TEST_F(LinkFaults, APortThatTakesNoMoreBytesFailsTheWriteWithinTheBound)
{
    vboard_fault(VBOARD_FAULT_DEAF, REQ_MULTIPLE_SPI, 0, 1, 3000);
    uint8_t v = 0;
    ASSERT_EQ(cnx_com_r(0, 0x5A10, &v), 0); /* answered; then the MCU goes deaf */
    EXPECT_EQ(v, 0x11);

    /* fill what the port can hold while nobody reads it */
    std::vector<uint8_t> junk(4096, 0xFF);
    size_t queued = 0;
    for (ssize_t n; (n = write(port_fd(), junk.data(), junk.size())) > 0;)
        queued += static_cast<size_t>(n);
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_GT(queued, 0u);

    std::vector<uint8_t> burst(4000, 0x3C);
    const auto t0 = std::chrono::steady_clock::now();
    lines out = printed([&] { EXPECT_EQ(cnx_com_wb(0, 0x7000, burst.data(), 4000), -1); });
    const long long waited = ms_since(t0);
    EXPECT_GE(waited, MCU_ACK_TIMEOUT_MS);
    ASSERT_EQ(out.size(), 3u) << ::testing::PrintToString(out);
    EXPECT_TRUE(out[0].starts_with("ERROR: MCU serial port took no more bytes within 2000 ms (")) << out[0];
    EXPECT_EQ(out[1].substr(0, 30), "ERROR: failed to write command");
    EXPECT_EQ(out[2], "ERROR: failed to write REQ_MULTIPLE_SPI request");
    /* out of step once the MCU holds part of the request */
    const bool cut = !out[0].starts_with("ERROR: MCU serial port took no more bytes within 2000 ms (0 of");
    EXPECT_EQ(mcu_link_out_of_step(), cut ? 1 : 0);

    /* the MCU comes back, having lost what arrived meanwhile */
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    out = printed([&] { EXPECT_EQ(cnx_com_r(0, 0x5A20, &v), 0); });
    EXPECT_EQ(v, 0x22);
    expect_registers_read_back("after a full port");
}

/* A null payload with a size is refused before the header goes out: the MCU
 * is not left waiting for bytes that never come. */
TEST_F(LinkFaults, ARefusedRequestSendsNothing)
{
    lines out = printed([&] { EXPECT_EQ(write_req(port_fd(), REQ_WRITE_GPIO, nullptr, 3), -1); });
    EXPECT_EQ(out, lines{"ERROR: invalid payload"});
    EXPECT_EQ(mcu_link_out_of_step(), 0);
    expect_registers_read_back("after a refused request");
    EXPECT_EQ(vboard_request_count(), 5u) << "only the five reads";
}

/* A failed resynchronisation fails its request and is tried again by the
 * next one. */
TEST_F(LinkFaults, AnMcuSilentForLongRecoversWhenItAnswersAgain)
{
    vboard_fault(VBOARD_FAULT_SILENT, -1, 0, 2, 0); /* the read and the first PING */
    uint8_t v = 0;
    lines out = printed([&] { EXPECT_EQ(cnx_com_r(0, 0x5A10, &v), -1); });
    EXPECT_EQ(out, kReadTimedOut);
    out = printed([&] { EXPECT_EQ(cnx_com_r(0, 0x5A10, &v), -1); });
    EXPECT_EQ(out, lines({"ERROR: no ACK from the MCU within 2000 ms", "ERROR: failed to resynchronise with the MCU",
                          "ERROR: failed to write REQ_MULTIPLE_SPI request"}));
    /* The lost PING cannot be told from a late one: the link waits out the
     * bound for it once, then goes on. */
    out = printed([&] { EXPECT_EQ(cnx_com_r(0, 0x5A10, &v), 0); });
    EXPECT_EQ(out, lines{"WARNING: 1 PING(s) sent to resynchronise went unanswered"});
    EXPECT_EQ(v, 0x11);
    expect_registers_read_back("after a long silence");
}

/* A late answer to the resynchronising PING itself: the one after it is
 * not taken for ours. */
TEST_F(LinkFaults, ALatePingAnswerIsNotTakenForTheNextOne)
{
    vboard_fault(VBOARD_FAULT_SILENT, REQ_MULTIPLE_SPI, 0, 1, 0);
    vboard_fault(VBOARD_FAULT_DELAY, REQ_PING, 0, 1, 2300);
    uint8_t v = 0;
    EXPECT_EQ(printed([&] { EXPECT_EQ(cnx_com_r(0, 0x5A10, &v), -1); }), kReadTimedOut);
    lines out = printed([&] { EXPECT_EQ(cnx_com_r(0, 0x5A10, &v), -1); });
    EXPECT_EQ(out.back(), "ERROR: failed to write REQ_MULTIPLE_SPI request");
    out = printed([&] { EXPECT_EQ(cnx_com_r(0, 0x5A30, &v), 0); });
    EXPECT_EQ(out, lines({"WARNING: discarded a late ACK_PING from the MCU"}));
    EXPECT_EQ(v, 0x33);
    expect_registers_read_back("after a late PING answer");
}

/* An MCU that comes back with another identity (new firmware) is not
 * waited for in vain: the first resynchronisation misses it, the next one
 * takes any PING answer. */
TEST_F(LinkFaults, AnMcuWithANewIdentityIsFoundAgain)
{
    vboard_fault(VBOARD_FAULT_SILENT, REQ_MULTIPLE_SPI, 0, 1, 0);
    uint8_t v = 0;
    EXPECT_EQ(printed([&] { EXPECT_EQ(cnx_com_r(0, 0x5A10, &v), -1); }), kReadTimedOut);
    vboard_set_version("V00.03.00");
    lines out = printed([&] { EXPECT_EQ(cnx_com_r(0, 0x5A10, &v), -1); });
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "ERROR: failed to write REQ_MULTIPLE_SPI request");
    out = printed([&] { EXPECT_EQ(cnx_com_r(0, 0x5A20, &v), 0); });
    EXPECT_EQ(v, 0x22);
    expect_registers_read_back("after a new identity");
}


/* ------------------------------------------------ answers nobody asked for */

/* An MCU that sends an acknowledge twice, or a stale copy of the one before:
 * nothing is outstanding when the copy arrives, so it is found waiting
 * before the next request and never taken for its answer. */
TEST_F(LinkFaults, DuplicateOrStaleAcknowledgesAreNeverTakenForTheNextAnswer)
{
    const struct {
        const char *name;
        vboard_fault_kind kind;
    } cases[] = {{"duplicate", VBOARD_FAULT_DUPLICATE}, {"stale copy", VBOARD_FAULT_STALE}};
    for (const auto &c : cases) {
        uint8_t v = 0;
        ASSERT_EQ(cnx_com_r(0, 0x5A50, &v), 0) << c.name; /* the answer a stale copy repeats */
        vboard_fault_clear();
        vboard_fault(c.kind, REQ_MULTIPLE_SPI, 0, 1, 0);
        lines out = printed([&] { EXPECT_EQ(cnx_com_r(0, 0x5A10, &v), 0) << c.name; });
        EXPECT_EQ(v, 0x11) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;

        /* the copy waits in the port: the next read throws it away first */
        out = printed([&] { EXPECT_EQ(cnx_com_r(0, 0x5A20, &v), 0) << c.name; });
        EXPECT_EQ(v, 0x22) << c.name;
        EXPECT_EQ(out, lines{"WARNING: discarded a stale ACK from the MCU (type 0x46, 10 payload bytes)"}) << c.name;
        float t = 0;
        EXPECT_EQ(cnx_com_get_temperature(&t), 0) << c.name;
        EXPECT_FLOAT_EQ(t, 25.0f) << c.name;
        expect_registers_read_back(c.name);
    }
}

/* ------------------------------------------------ answers of the wrong shape */

/* A transfer answered with fewer bytes than it clocked out (its record's
 * length and the header's size shortened to match) never said the MCU sent
 * them all: a write so answered fails, single or bulk, and the link is out of
 * step, for the answer may not have been ours. */
TEST_F(LinkFaults, ATransferAnsweredShortFailsAndLeavesTheLinkOutOfStep)
{
    vboard_reg_set(0x6000, 0x24);
    vboard_fault(VBOARD_FAULT_SPI_SHORT_RECORD, REQ_MULTIPLE_SPI, 0, 1, 1);
    lines out = printed([&] { EXPECT_EQ(cnx_com_w(0, 0x6000, 0x50), -1); });
    EXPECT_EQ(out, lines({"ERROR: mcu_spi_write: ACK_MULTIPLE_SPI answers 0 of 1 SPI requests",
                          "ERROR: invalid REQ_MULTIPLE_SPI ack"}));
    EXPECT_EQ(vboard_reg_get(0x6000), 0x24) << "the data byte was never clocked out";
    EXPECT_EQ(mcu_link_out_of_step(), 1);
    expect_registers_read_back("after a short write answer");

    /* a bulk flush whose last record came back short */
    ASSERT_EQ(cnx_com_set_write_mode(1), 0);
    for (uint16_t a = 0; a < 3; a++)
        ASSERT_EQ(cnx_com_w(0, static_cast<uint16_t>(0x6010 + a), 0x51), 0);
    vboard_fault(VBOARD_FAULT_SPI_SHORT_RECORD, REQ_MULTIPLE_SPI, 0, 1, 1);
    out = printed([&] { EXPECT_EQ(cnx_com_flush(), -1); });
    EXPECT_EQ(out, lines({"ERROR: mcu_spi_write: ACK_MULTIPLE_SPI answers 2 of 3 SPI requests",
                          "ERROR: invalid REQ_MULTIPLE_SPI ack", "ERROR: mcu_spi_flush: failed to write SPI requests to MCU",
                          "ERROR: Failed to flush USB write buffer"}));
    EXPECT_EQ(mcu_link_out_of_step(), 1);

    /* a read: nothing of the short answer reaches the caller */
    vboard_fault(VBOARD_FAULT_SPI_SHORT_RECORD, REQ_MULTIPLE_SPI, 0, 1, 1);
    uint8_t v = 0xC5;
    out = printed([&] { EXPECT_EQ(cnx_com_r(0, 0x5A30, &v), -1); });
    EXPECT_EQ(v, 0xC5);
    EXPECT_EQ(mcu_link_out_of_step(), 1);
    expect_registers_read_back("after a short read answer");
}

/* ------------------------------------------------ a request cut short */

/* The port stops taking bytes part-way through a request while the MCU is
 * busy; the MCU, back, waits for the rest of the request it has begun (its
 * receive time-out runs from its return, and the rest comes within it). The
 * link sends it that rest before its PING, and comes back in step; a reopen
 * is not needed. */
TEST_F(LinkFaults, ARequestCutByAFullPortIsCompletedBeforeResynchronising)
{
    std::vector<uint8_t> burst(4000, 0x3C);
    const struct {
        const char *name;
        long taken; /* bytes of the 4012-byte request the port took */
    } cases[] = {{"cut in the header", 2}, {"cut in the payload", 1196}};
    for (const auto &c : cases) {
        uint8_t v = 0;
        vboard_fault_clear();
        vboard_fault(VBOARD_FAULT_DEAF_KEEP, REQ_MULTIPLE_SPI, 0, 1, 1500);
        ASSERT_EQ(cnx_com_r(0, 0x5A10, &v), 0) << c.name; /* answered; then the MCU is busy */

        full_port_arm(port_fd(), c.taken);
        lines out = printed([&] { EXPECT_EQ(cnx_com_wb(0, 0x7000, burst.data(), 4000), -1) << c.name; });
        full_port_disarm();
        ASSERT_EQ(out.size(), 3u) << ::testing::PrintToString(out);
        EXPECT_EQ(out[0], "ERROR: MCU serial port took no more bytes within 2000 ms (" + std::to_string(c.taken) +
                              " of 4012 bytes written)")
            << c.name;
        EXPECT_EQ(mcu_link_out_of_step(), 1) << c.name;

        out = printed([&] { EXPECT_EQ(cnx_com_r(0, 0x5A20, &v), 0) << c.name; });
        EXPECT_EQ(v, 0x22) << c.name;
        EXPECT_EQ(out, lines({"WARNING: sent the rest of a request cut short (" + std::to_string(4012 - c.taken) +
                                  " bytes)",
                              "WARNING: discarded a stale ACK from the MCU (type 0x46, 4008 payload bytes)"}))
            << c.name;
        expect_registers_read_back(c.name);
    }
}

/* ------------------------------------------------ PING look-alikes */

/* Read-back data can hold anything, a PING answer with the MCU's identity
 * too. A late 64-byte read whose data holds one is followed to its end: the
 * look-alike inside it never ends the resynchronisation. */
TEST_F(LinkFaults, APingAnswerInsideReadDataIsNeverTakenForTheRealOne)
{
    uint8_t look_alike[MCU_HEADER_SIZE + MCU_PING_PAYLOAD_SIZE] = {0x7E, 0x00, MCU_PING_PAYLOAD_SIZE, ACK_PING};
    for (int w = 0; w < 3; w++)
        for (int b = 0; b < 4; b++)
            look_alike[MCU_HEADER_SIZE + 4 * w + b] = static_cast<uint8_t>(cfg.id_words[w] >> (24 - 8 * b));
    memcpy(look_alike + MCU_HEADER_SIZE + 12, cfg.version, 9);
    for (size_t i = 0; i < sizeof look_alike; i++)
        vboard_reg_set(static_cast<uint16_t>(0x5C10 + i), look_alike[i]);
    vboard_reg_set(0x5C10 + sizeof look_alike, 0x99); /* what a read after the look-alike would find */

    const struct {
        const char *name;
        vboard_fault_kind kind;
        uint32_t param;
        std::string recovering;
    } cases[] = {
        {"whole answer late", VBOARD_FAULT_DELAY, 2600,
         "WARNING: discarded a stale ACK from the MCU (type 0x46, 73 payload bytes)"},
        {"answer stalled after its header", VBOARD_FAULT_STALL, (2600u << 16) | 4,
         "WARNING: discarded the rest of an unfinished ACK from the MCU (73 bytes)"},
    };
    for (const auto &c : cases) {
        vboard_fault_clear();
        vboard_fault(c.kind, REQ_MULTIPLE_SPI, 0, 1, c.param);
        uint8_t block[64] = {}; /* a read clocks these bytes out */
        EXPECT_EQ(printed([&] { EXPECT_EQ(cnx_com_rb(0, 0x5C00, block, sizeof block), -1) << c.name; }),
                  kReadTimedOut)
            << c.name;
        uint8_t v = 0;
        lines out = printed([&] { EXPECT_EQ(cnx_com_r(0, 0x5A20, &v), 0) << c.name; });
        EXPECT_EQ(v, 0x22) << c.name;
        EXPECT_EQ(out, lines{c.recovering}) << c.name;
        expect_registers_read_back(c.name);
    }
}

/* ------------------------------------------------ children of the caller */

/* A child started by the caller (system, popen) does not inherit the port:
 * once the parent closes, the port opens again at once. */
TEST_F(LinkFaults, AChildOfTheCallerDoesNotKeepThePort)
{
    FILE *child = popen("sleep 2", "r");
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(printed([] { EXPECT_EQ(cnx_com_close(), 0); }), lines{"Closing USB communication interface"});
    lines out = printed([] { EXPECT_EQ(cnx_com_open(CNX_COM_USB, "/dev/ttyACM0"), 0); });
    EXPECT_EQ(out.size(), 7u) << ::testing::PrintToString(out);
    expect_registers_read_back("with a child running");
    pclose(child);
}

/* ------------------------------------------------ a silent MCU */

/* Once an exchange of a call has timed out, the rest of the call does not
 * wait the bound again: closing and reopening on a silent MCU each take one
 * bound, not one per GPIO write, and still print every line. */
TEST_F(LinkFaults, NoCallWaitsMoreThanTwoBoundsOnASilentMcu)
{
    vboard_fault(VBOARD_FAULT_SILENT, -1, 0, -1, 0);
    /* Half a bound of slack for a loaded machine: still short of a third. */
    const long long most = 2 * MCU_ACK_TIMEOUT_MS + MCU_ACK_TIMEOUT_MS / 2;

    auto t0 = std::chrono::steady_clock::now();
    uint8_t v = 0;
    EXPECT_EQ(printed([&] { EXPECT_EQ(cnx_com_r(0, 0x5A10, &v), -1); }), kReadTimedOut);
    EXPECT_LE(ms_since(t0), most);

    /* open over the open link: its close (five GPIO writes), then the greeting */
    t0 = std::chrono::steady_clock::now();
    lines out = printed([] { EXPECT_EQ(cnx_com_open(CNX_COM_USB, "/dev/ttyACM0"), -1); });
    EXPECT_LE(ms_since(t0), most);
    EXPECT_EQ(std::count(out.begin(), out.end(), "ERROR: failed to resynchronise with the MCU"), 5)
        << ::testing::PrintToString(out);
    EXPECT_NE(std::find(out.begin(), out.end(), "ERROR: USB PORT FAILED TO CLOSE"), out.end());
    EXPECT_EQ(out.back(), "ERROR: failed to ping the concentrator MCU");

    /* The open gave up at once on its last PING: let the board take it (and
     * drop it) before it answers again, or its answer to that PING would be
     * the reopen's, a late answer no look before a request can tell apart. */
    for (size_t seen = SIZE_MAX, still = 0; still < 3; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        const size_t now = vboard_request_count();
        still = now == seen ? still + 1 : 0;
        seen = now;
    }
    vboard_fault_clear();
    int reopened = -1;
    out = printed([&] { reopened = cnx_com_open(CNX_COM_USB, "/dev/ttyACM0"); });
    ASSERT_EQ(reopened, 0) << ::testing::PrintToString(out);
    vboard_fault(VBOARD_FAULT_SILENT, -1, 0, -1, 0);
    t0 = std::chrono::steady_clock::now();
    out = printed([] { EXPECT_EQ(cnx_com_close(), -1); });
    EXPECT_LE(ms_since(t0), most);
    EXPECT_EQ(out.front(), "Closing USB communication interface");
    EXPECT_EQ(std::count(out.begin(), out.end(), "ERROR: no ACK from the MCU within 2000 ms"), 5)
        << ::testing::PrintToString(out);
    EXPECT_EQ(out.back(), "ERROR: USB PORT FAILED TO CLOSE");
}

/* ------------------------------------------------ the cost of an exchange */

/* The system calls a healthy single-mode write makes, counted from a tracer:
 * the look for waiting bytes, the request, and the wait and reads of the
 * acknowledge, at most the six of a bare exchange (two writes, two polls,
 * two reads). */
TEST(LinkCost, AHealthyExchangeMakesAtMostSixSystemCalls)
{
    constexpr int kExchanges = 20;
    fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (freopen("/dev/null", "w", stdout) == nullptr)
            _exit(3);
        vboard_config cfg;
        vboard_config_default(&cfg);
        cfg.tty_link = "/dev/ttyACM0";
        if (vboard_start(&cfg) != 0 || cnx_com_open(CNX_COM_USB, "/dev/ttyACM0") != 0)
            _exit(3);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(4);
        raise(SIGSTOP);
        syscall(SYS_getppid); /* from here */
        int failed = 0;
        for (int i = 0; i < kExchanges; i++)
            failed |= cnx_com_w(0, 0x5A10, static_cast<uint8_t>(i));
        syscall(SYS_getppid); /* to here */
        _exit(failed != 0 ? 5 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 4)
        GTEST_SKIP() << "ptrace is not allowed here";
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
    int markers = 0;
    long counted = 0;
    for (;;) {
        ASSERT_EQ(ptrace(PTRACE_SYSCALL, child, nullptr, nullptr), 0);
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFEXITED(status) || WIFSIGNALED(status))
            break;
        if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80))
            continue;
        struct __ptrace_syscall_info info {};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0 ||
            info.op != PTRACE_SYSCALL_INFO_ENTRY)
            continue;
        if (info.entry.nr == SYS_getppid)
            markers++;
        else if (markers == 1)
            counted++;
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the writes failed";
    EXPECT_EQ(markers, 2);
    EXPECT_LE(counted, 6 * kExchanges) << counted << " system calls for " << kExchanges << " exchanges";
}

/* ------------------------------------------------------------ signals */

extern "C" void on_alarm(int) {}

/* An interval timer every 50 us, without SA_RESTART: every call is cut by
 * signals, and every one completes. */
TEST(LinkSignals, EveryExchangeCompletesUnderASignalStorm)
{
    vboard_config cfg;
    vboard_config_default(&cfg);
    cfg.tty_link = "/dev/ttyACM0";
    ASSERT_EQ(vboard_start(&cfg), 0);

    struct sigaction sa {}, old {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old);
    itimerval storm{{0, 50}, {0, 50}}, off{};
    setitimer(ITIMER_REAL, &storm, nullptr);

    lines out = printed([] {
        EXPECT_EQ(cnx_com_open(CNX_COM_USB, "/dev/ttyACM0"), 0);
        std::vector<uint8_t> block(3000);
        for (size_t i = 0; i < block.size(); i++)
            block[i] = static_cast<uint8_t>(i * 13);
        for (int round = 0; round < 40; round++) {
            const auto address = static_cast<uint16_t>(0x100 * round);
            EXPECT_EQ(cnx_com_wb(0, address, block.data(), static_cast<uint16_t>(block.size())), 0) << round;
            std::vector<uint8_t> back(block.size(), 0);
            EXPECT_EQ(cnx_com_rb(0, address, back.data(), static_cast<uint16_t>(back.size())), 0) << round;
            EXPECT_EQ(back, block) << round;
            EXPECT_EQ(cnx_com_w(0, 0x5A10, static_cast<uint8_t>(round)), 0) << round;
            uint8_t v = 0xEE;
            EXPECT_EQ(cnx_com_r(0, 0x5A10, &v), 0) << round;
            EXPECT_EQ(v, round) << round;
        }
        EXPECT_EQ(cnx_com_close(), 0);
    });
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    vboard_stop();
    ASSERT_GE(out.size(), 7u);
    EXPECT_EQ(out[1], "INFO: Configuring TTY");
    for (const auto &l : out)
        EXPECT_FALSE(l.starts_with("ERROR") || l.starts_with("WARNING")) << l;
}

/* ------------------------------------------------------------ one user */

/* A second program on a held port is refused before it writes a byte. */
TEST_F(LinkFaults, ASecondProgramCannotOpenAHeldPort)
{
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(pipefd[1], STDOUT_FILENO);
        close(pipefd[0]);
        void *target = nullptr;
        const int ret = cnx_usb_open("/dev/ttyACM0", &target);
        fflush(stdout);
        _exit(ret == -1 ? 0 : 1);
    }
    close(pipefd[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second open returned -1";
    EXPECT_EQ(text, "ERROR: COM port /dev/ttyACM0 is in use by another process\n");
    EXPECT_EQ(vboard_request_count(), 0u) << "nothing reached the MCU";
    expect_registers_read_back("the first program's link");
}

/* The lock goes with the descriptor: once closed, the port opens again. */
TEST_F(LinkFaults, TheLockGoesWithTheClose)
{
    EXPECT_EQ(printed([] { EXPECT_EQ(cnx_com_close(), 0); }), lines{"Closing USB communication interface"});
    lines out = printed([] { EXPECT_EQ(cnx_com_open(CNX_COM_USB, "/dev/ttyACM0"), 0); });
    EXPECT_EQ(out.size(), 7u) << ::testing::PrintToString(out);
    expect_registers_read_back("after a reopen");
}

/* A program that wrote part of a request and died leaves the MCU waiting
 * for its rest only until the MCU's receive time-out: the next program's
 * requests are its own. */
TEST_F(LinkFaults, APartialRequestLeftBehindIsDroppedByTheMcu)
{
    for (const size_t left : {2u, 6u}) {
        const uint8_t partial[6] = {0x11, 0x00, 0x05, REQ_MULTIPLE_SPI, 0x00, 0x01};
        ASSERT_EQ(write(port_fd(), partial, left), static_cast<ssize_t>(left));
        std::this_thread::sleep_for(std::chrono::milliseconds(VBOARD_MCU_RECEIVE_TIMEOUT_MS + 200));
        expect_registers_read_back(left == 2 ? "after 2 header bytes" : "after a header and a byte");
    }
}

/* What cnx_com_open prints on a sound board, but the status line. */
lines open_lines()
{
    lines want = usb_open_lines();
    want.insert(want.begin(), "Opening USB communication interface");
    return want;
}

/* Reopens the link on the running board, whose MCU echoes ids or not from
 * the open on: the lines it printed but the status line (its system time
 * moves), and its result. */
int reopen(lines *out, bool echoes = true)
{
    (void)printed([] { cnx_com_close(); });
    if (!echoes)
        vboard_fault(VBOARD_FAULT_NO_ECHO, -1, 0, -1, 0);
    int ret = -1;
    *out = printed([&] { ret = cnx_com_open(CNX_COM_USB, "/dev/ttyACM0"); });
    out->erase(std::remove_if(out->begin(), out->end(),
                              [](const std::string &l) { return l.rfind("INFO: MCU status:", 0) == 0; }),
               out->end());
    return ret;
}

/* A copy of the previous answer that the MCU sends after the request has
 * arrived, before the real answer: where the MCU echoes ids it is read past
 * and the real answer taken; where it does not, the link cannot tell the
 * two apart and the call fails, and the next call resynchronises. Never
 * the previous register's value. */
TEST_F(LinkFaults, AStaleCopyBeforeTheAnswerIsNeverTakenForIt)
{
    const struct {
        const char *name;
        bool echoes;
        int ret;
        uint8_t value;
        lines faulty, next;
    } cases[] = {
        {"an MCU that echoes ids", true, 0, 0x22,
         {"WARNING: discarded a stale ACK from the MCU (type 0x46, 10 payload bytes)"}, {}},
        {"an MCU that does not", false, -1, 0xC5,
         {"ERROR: more bytes from the MCU after its ACK: cannot tell which one answers the request",
          "ERROR: failed to read REQ_MULTIPLE_SPI ack"},
         {"WARNING: discarded a stale ACK from the MCU (type 0x46, 10 payload bytes)"}},
    };
    for (const auto &c : cases) {
        vboard_fault_clear();
        lines out;
        ASSERT_EQ(reopen(&out, c.echoes), 0) << c.name;
        EXPECT_EQ(out, open_lines()) << c.name;
        uint8_t v = 0;
        ASSERT_EQ(cnx_com_r(0, 0x5A10, &v), 0) << c.name;
        ASSERT_EQ(v, 0x11) << c.name;

        vboard_fault(VBOARD_FAULT_STALE_FIRST, REQ_MULTIPLE_SPI, 0, 1, 0);
        v = 0xC5;
        out = printed([&] { EXPECT_EQ(cnx_com_r(0, 0x5A20, &v), c.ret) << c.name; });
        EXPECT_EQ(v, c.value) << c.name;
        EXPECT_EQ(out, c.faulty) << c.name;
        out = printed([&] { EXPECT_EQ(cnx_com_r(0, 0x5A30, &v), 0) << c.name; });
        EXPECT_EQ(v, 0x33) << c.name;
        EXPECT_EQ(out, c.next) << c.name;
        expect_registers_read_back(c.name);
    }
}

/* Answer bytes 25 ms apart, as a slow serial bridge delivers them: the reads
 * succeed within their bound, and the resynchronisation that a duplicate
 * answer calls for waits for its PING's slow answer instead of giving it up
 * and sending PING after PING. */
TEST_F(LinkFaults, ASlowLinksReadsAndResynchronisationSucceed)
{
    vboard_fault(VBOARD_FAULT_DUPLICATE, REQ_MULTIPLE_SPI, 0, 1, 0);
    vboard_fault(VBOARD_FAULT_SLOW, -1, 0, -1, 25);
    const struct {
        uint16_t address;
        uint8_t value;
        lines printed_lines;
    } reads[] = {
        {0x5A10, 0x11, {}},
        {0x5A20, 0x22, {"WARNING: discarded a stale ACK from the MCU (type 0x46, 10 payload bytes)"}},
        {0x5A30, 0x33, {}},
    };
    for (const auto &r : reads) {
        uint8_t v = 0xC5;
        const auto t0 = std::chrono::steady_clock::now();
        lines out = printed([&] { EXPECT_EQ(cnx_com_r(0, r.address, &v), 0) << r.address; });
        EXPECT_LT(ms_since(t0), 2 * MCU_ACK_TIMEOUT_MS) << r.address;
        EXPECT_EQ(v, r.value) << r.address;
        EXPECT_EQ(out, r.printed_lines) << r.address;
    }
    size_t pings = 0;
    for (const auto &req : board_requests())
        pings += req[3] == REQ_PING ? 1 : 0;
    EXPECT_EQ(pings, 1u) << "one PING, answered slowly, brings the link back";
}

/* A PING answered twice, the copy 5 to 100 ms late: the open reads past the
 * copy as a resynchronisation would, and succeeds. */
TEST_F(LinkFaults, ALatePingCopyDoesNotFailTheOpen)
{
    for (const uint32_t late_ms : {5u, 30u, 100u}) {
        vboard_fault_clear();
        vboard_fault(VBOARD_FAULT_TWICE_LATE, REQ_PING, 0, 1, late_ms);
        lines out;
        EXPECT_EQ(reopen(&out), 0) << late_ms;
        lines want = open_lines();
        want.push_back("WARNING: discarded a late ACK_PING from the MCU");
        EXPECT_EQ(out, want) << late_ms;
        expect_registers_read_back("after an open with a late PING copy");
    }
}

} // namespace
