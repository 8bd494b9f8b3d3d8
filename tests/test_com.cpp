/*
 * The concentrator link's dispatch: its state before any open, refused
 * arguments, forwarding over USB and over SPI, switching links, and the
 * state left by failed opens.
 */
#include "melvo_com.h"
#include "melvo_mcu.h"

#include "board_fixture.h"

#include <linux/spi/spidev.h>
#include <regex>

using namespace melvo_test;

namespace {

// Builds the exact text expected from a dispatch call made with no link type set. The line number
// is part of the compared text, so a case must carry the number the library prints:
// wrong_type("cnx_com_flush", 329) begins "ERROR(cnx_com_flush:329)".
std::string wrong_type(const char *func, int line)
{
    return std::string("ERROR(") + func + ":" + std::to_string(line) + "): wrong communication type (SHOULD NOT HAPPEN)";
}

/* The link as the program finds it (reset to that state when one program
 * runs every test). */
TEST(ComDispatch, BeforeAnyOpen)
{
    // The reset has to come first: a test that ran earlier in the same process may have left a
    // link type behind, and the two checks below would then see that instead of the starting
    // state.
    reset_library_state();
    EXPECT_EQ(cnx_com_type(), CNX_COM_NONE);
    EXPECT_EQ(cnx_com_target(), nullptr);
    uint8_t b = 0;
    float t = 0;
    // Two groups of calls behave differently here. The register accesses and the temperature call
    // fail with -1 and print nothing, while the calls in the table further down print one error
    // line as well.
    lines out = printed([&] {
        EXPECT_EQ(cnx_com_w(0, 0x0001, 1), -1);
        EXPECT_EQ(cnx_com_r(0, 0x0001, &b), -1);
        EXPECT_EQ(cnx_com_rmw(0, 0x0001, 0, 1, 1), -1);
        EXPECT_EQ(cnx_com_wb(0, 0x0001, &b, 1), -1);
        EXPECT_EQ(cnx_com_rb(0, 0x0001, &b, 1), -1);
        EXPECT_EQ(cnx_com_get_temperature(&t), -1);
    });
    EXPECT_TRUE(out.empty()) << ::testing::PrintToString(out);

    // The expected value is a long so that one table serves both kinds of result: the int calls
    // fail with -1, while the chunk size has no negative value to give and reports 0.
    const struct {
        std::function<long()> call;
        long expected;
        std::string line;
    } cases[] = {
        {[] { return cnx_com_set_write_mode(1); }, -1, wrong_type("cnx_com_set_write_mode", 308)},
        {[] { return cnx_com_flush(); }, -1, wrong_type("cnx_com_flush", 329)},
        {[] { return static_cast<long>(cnx_com_chunk_size()); }, 0, wrong_type("cnx_com_chunk_size", 347)},
        {[] { return cnx_com_close(); }, -1, "ERROR: concentrator is not connected"},
    };
    for (const auto &c : cases) {
        // 99 is a result that no case expects, so a call whose value was not stored cannot pass by
        // accident.
        long ret = 99;
        out = printed([&] { ret = c.call(); });
        EXPECT_EQ(ret, c.expected) << c.line;
        EXPECT_EQ(out, lines{c.line});
    }
}

// Fixture with a running virtual board and no link open at the start. A test opens its link
// through open_usb() or open_spi(), which also empty the board's log, so later counts cover just
// the test's own traffic.
class ComLink : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        start_board();
    }
    void TearDown() override
    {
        // Closing with no link open prints an error, hence the check on the handle. The close
        // comes before the base teardown because the link still talks to the board, and printed()
        // keeps its closing message out of the test output.
        if (cnx_com_target() != nullptr)
            (void)printed([] { cnx_com_close(); });
        BoardTest::TearDown();
    }
    lines open_usb()
    {
        lines out = printed([] { EXPECT_EQ(cnx_com_open(CNX_COM_USB, "/dev/ttyACM0"), 0); });
        // Opening a USB link exchanges requests with the board itself. Without this clear they
        // would be counted with the test's own, and sent_records() would find more than one
        // request.
        vboard_clear_log();
        return out;
    }
    lines open_spi()
    {
        lines out = printed([] { EXPECT_EQ(cnx_com_open(CNX_COM_SPI, "/dev/spidev0.0"), 0); });
        vboard_clear_log();
        return out;
    }
    // Returns what follows the first four bytes of the one request sent since the log was last
    // cleared. With no request the size check fails and an empty list comes back, so reqs[0] is
    // not touched.
    bytes sent_records()
    {
        const auto reqs = board_requests();
        EXPECT_EQ(reqs.size(), 1u);
        return reqs.empty() ? bytes{} : bytes(reqs[0].begin() + 4, reqs[0].end());
    }
};

TEST_F(ComLink, RefusedOpensChangeNothing)
{
    // Covers an unknown type on either side of the valid ones and a null path for both links. Such
    // a refusal is silent and leaves even the type unset, unlike an open that fails later, which
    // keeps the requested type.
    const struct {
        int type;
        const char *path;
    } cases[] = {{2, "/dev/ttyACM0"}, {-1, "/dev/ttyACM0"}, {CNX_COM_USB, nullptr}, {CNX_COM_SPI, nullptr}};
    for (const auto &c : cases) {
        lines out = printed([&] { EXPECT_EQ(cnx_com_open(c.type, c.path), -1) << c.type; });
        EXPECT_TRUE(out.empty()) << c.type;
        EXPECT_EQ(cnx_com_type(), CNX_COM_NONE) << c.type;
        EXPECT_EQ(cnx_com_target(), nullptr) << c.type;
    }
    /* also while connected */
    open_usb();
    // The held handle shows that a bad type is turned down before the current link is closed: the
    // pointer stays the same, and the request count of zero shows that nothing was sent to the
    // board.
    void *held = cnx_com_target();
    EXPECT_TRUE(printed([] { EXPECT_EQ(cnx_com_open(2, "/dev/spidev0.0"), -1); }).empty());
    EXPECT_EQ(cnx_com_type(), CNX_COM_USB);
    EXPECT_EQ(cnx_com_target(), held);
    EXPECT_EQ(vboard_request_count(), 0u);
}

TEST_F(ComLink, OverUsbEveryAccessReachesTheMcu)
{
    lines out = open_usb();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], "Opening USB communication interface");
    EXPECT_EQ(lines(out.begin() + 1, out.begin() + 6), usb_open_lines());
    EXPECT_EQ(cnx_com_type(), CNX_COM_USB);
    ASSERT_NE(cnx_com_target(), nullptr);
    EXPECT_EQ(isatty(*static_cast<int *>(cnx_com_target())), 1) << "the handle is the USB cell";
    EXPECT_EQ(cnx_com_chunk_size(), 4096u);

    // Starting value for the read-modify-write case: four bits at offset 4 give the mask 0xF0 and
    // the shifted value 0xA0, so 0x0F becomes (0x0F & 0x0F) | 0xA0 = 0xAF, with the low half kept.
    vboard_reg_set(0x0101, 0x0F);
    uint8_t one = 0, two[2] = {};
    const uint8_t data[2] = {0xD1, 0xD2};
    struct fwd {
        const char *name;
        std::function<int()> call;
        bytes record;
    };
    // Order matters, because "r" reads back what "w" stored and "rb" what "wb" stored. In the
    // records of type 1 the two bytes before the payload hold its length: 0x00, 0x05 for "wb",
    // followed by 00 82 00 D1 D2. Writes set the top bit of the address, so 0x0200 goes out as
    // 0x82, 0x00.
    const fwd cases[] = {
        {"w", [] { return cnx_com_w(0x00, 0x0100, 0x3C); }, {0x00, 1, 0, 0x00, 0x04, 0x00, 0x81, 0x00, 0x3C}},
        {"r", [&] { return cnx_com_r(0x00, 0x0100, &one); }, {0x00, 1, 0, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {"rmw drops the mux target", [] { return cnx_com_rmw(0x05, 0x0101, 4, 4, 0xA); },
         {0x00, 2, 0x01, 0x01, 0xF0, 0xA0}},
        {"wb", [&] { return cnx_com_wb(0x00, 0x0200, data, 2); },
         {0x00, 1, 0, 0x00, 0x05, 0x00, 0x82, 0x00, 0xD1, 0xD2}},
        {"rb", [&] { return cnx_com_rb(0x00, 0x0200, two, 2); },
         {0x00, 1, 0, 0x00, 0x06, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto &c : cases) {
        vboard_clear_log();
        EXPECT_TRUE(printed([&] { EXPECT_EQ(c.call(), 0) << c.name; }).empty()) << c.name;
        EXPECT_EQ(sent_records(), c.record) << c.name;
    }
    EXPECT_EQ(one, 0x3C);
    EXPECT_EQ(vboard_reg_get(0x0101), 0xAF);
    EXPECT_EQ(bytes(two, two + 2), bytes({0xD1, 0xD2}));

    float t = 0;
    EXPECT_EQ(cnx_com_get_temperature(&t), 0);
    EXPECT_FLOAT_EQ(t, 25.0f);

    /* null data is refused here, before the backend */
    vboard_clear_log();
    EXPECT_TRUE(printed([] {
                    EXPECT_EQ(cnx_com_r(0, 0, nullptr), -1);
                    EXPECT_EQ(cnx_com_wb(0, 0, nullptr, 1), -1);
                    EXPECT_EQ(cnx_com_rb(0, 0, nullptr, 1), -1);
                    EXPECT_EQ(cnx_com_get_temperature(nullptr), -1);
                }).empty());
    EXPECT_EQ(vboard_request_count(), 0u);
}

TEST_F(ComLink, OverUsbWriteModeAndFlushReachTheLink)
{
    open_usb();
    EXPECT_EQ(cnx_com_set_write_mode(1), 0);
    EXPECT_EQ(cnx_com_w(0, 0x0010, 0x01), 0);
    EXPECT_EQ(cnx_com_rmw(0, 0x0010, 1, 1, 1), 0);
    // Still zero after two accepted writes: in write mode 1 they are stored until the flush, which
    // sends them as one request with records numbered 0 and 1. The register goes to 0x01, then bit
    // 1 is set, giving 0x03.
    EXPECT_EQ(vboard_request_count(), 0u);
    EXPECT_EQ(cnx_com_flush(), 0);
    EXPECT_EQ(sent_records(), bytes({0x00, 1, 0, 0x00, 0x04, 0x00, 0x80, 0x10, 0x01, 0x01, 2, 0x00, 0x10, 0x02, 0x02}));
    EXPECT_EQ(vboard_reg_get(0x0010), 0x03);
    /* a backend failure comes back as the backend reported it, with no line of ours */
    lines out = printed([] { EXPECT_EQ(cnx_com_flush(), -1); });
    EXPECT_EQ(out, lines{"ERROR: cnx_usb_flush: cannot flush in single write mode"});
    out = printed([] { EXPECT_EQ(cnx_com_set_write_mode(2), -1); });
    EXPECT_EQ(out, lines{"ERROR: wrong write mode"});
}

TEST_F(ComLink, OverSpiEveryAccessIsOneFrame)
{
    lines out = open_spi();
    EXPECT_EQ(out, lines{"Opening SPI communication interface"});
    EXPECT_EQ(cnx_com_type(), CNX_COM_SPI);
    EXPECT_EQ(cnx_com_chunk_size(), 1024u);

    // With 0xFF in the register, setting two bits at offset 3 to the value 2 clears the mask 0x18
    // (0xE7) and adds 0x10, giving 0xF7. Over SPI this takes two frames, a read and then a write,
    // where USB sends a single record.
    vboard_reg_set(0x0042, 0xFF);
    struct fwd {
        const char *name;
        std::function<int()> call;
        std::vector<bytes> frames;
    };
    uint8_t one = 0;
    const uint8_t data[2] = {0xE1, 0xE2};
    const fwd cases[] = {
        {"w", [] { return cnx_com_w(0x01, 0x0100, 0x3C); }, {{0x01, 0x81, 0x00, 0x3C}}},
        {"r", [&] { return cnx_com_r(0x00, 0x0042, &one); }, {{0x00, 0x00, 0x42, 0x00, 0x00}}},
        {"rmw keeps the mux target", [] { return cnx_com_rmw(0x00, 0x0042, 3, 2, 2); },
         {{0x00, 0x00, 0x42, 0x00, 0x00}, {0x00, 0x80, 0x42, 0xF7}}},
        {"wb", [&] { return cnx_com_wb(0x02, 0x0300, data, 2); }, {{0x02, 0x83, 0x00, 0xE1, 0xE2}}},
    };
    for (const auto &c : cases) {
        vboard_clear_log();
        EXPECT_TRUE(printed([&] { EXPECT_EQ(c.call(), 0) << c.name; }).empty()) << c.name;
        const auto seen = board_spi();
        // Must stop the test on a mismatch, since the loop below uses the same index for the
        // frames seen and the frames expected.
        ASSERT_EQ(seen.size(), c.frames.size()) << c.name;
        for (size_t i = 0; i < seen.size(); i++)
            EXPECT_EQ(bytes(seen[i].tx, seen[i].tx + seen[i].len), c.frames[i]) << c.name;
    }
    EXPECT_EQ(one, 0xFF);
    EXPECT_EQ(vboard_reg_get(0x0042), 0xF7);

    /* the write mode does not reach the backend */
    vboard_clear_log();
    out = printed([] {
        EXPECT_EQ(cnx_com_set_write_mode(1), 0);
        EXPECT_EQ(cnx_com_w(0x00, 0x0043, 0x43), 0);
        EXPECT_EQ(cnx_com_flush(), 0);
    });
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(vboard_spi_count(), 1u) << "the write went out at once, the flush sent nothing";
    EXPECT_EQ(mcu_spi_bulk_buffer()->count, 0);

    // The preset 7 shows that a refused temperature call leaves the caller's variable as it was.
    float t = 7;
    out = printed([&] { EXPECT_EQ(cnx_com_get_temperature(&t), -1); });
    EXPECT_EQ(out, lines{"ERROR(cnx_com_get_temperature:361): not supported for SPI com"});
    EXPECT_EQ(t, 7);
}

TEST_F(ComLink, OpeningAnotherLinkClosesTheCurrentOne)
{
    open_spi();
    // The descriptor number is copied now because the handle will belong to the USB link after the
    // next open.
    const int spi_fd = *static_cast<int *>(cnx_com_target());
    lines out = printed([] { EXPECT_EQ(cnx_com_open(CNX_COM_USB, "/dev/ttyACM0"), 0); });
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0], "Closing SPI communication interface");
    EXPECT_EQ(out[1], "Opening USB communication interface");
    EXPECT_EQ(cnx_com_type(), CNX_COM_USB);
    EXPECT_EQ(isatty(*static_cast<int *>(cnx_com_target())), 1);
    // A closed descriptor makes fcntl return -1. The second half allows for reuse: the system
    // hands out the lowest free number, so the USB port may well have received the one that spidev
    // just gave up.
    EXPECT_TRUE(fcntl(spi_fd, F_GETFD) == -1 || spi_fd == *static_cast<int *>(cnx_com_target()))
        << "the spidev descriptor was closed";

    vboard_clear_log();
    out = printed([] { EXPECT_EQ(cnx_com_open(CNX_COM_SPI, "/dev/spidev0.0"), 0); });
    EXPECT_EQ(out, lines({"Closing USB communication interface", "Opening SPI communication interface"}));
    EXPECT_EQ(pins_of(board_gpio()), quarn_reset()) << "the USB close reset the concentrator";
}

TEST_F(ComLink, CloseClearsTheHandleAndKeepsTheType)
{
    const struct {
        int type;
        const char *path;
        const char *closing;
    } cases[] = {{CNX_COM_USB, "/dev/ttyACM0", "Closing USB communication interface"},
                 {CNX_COM_SPI, "/dev/spidev0.0", "Closing SPI communication interface"}};
    for (const auto &c : cases) {
        (void)printed([&] { ASSERT_EQ(cnx_com_open(c.type, c.path), 0); });
        lines out = printed([] { EXPECT_EQ(cnx_com_close(), 0); });
        EXPECT_EQ(out, lines{c.closing});
        EXPECT_EQ(cnx_com_target(), nullptr);
        EXPECT_EQ(cnx_com_type(), c.type);
        // The type still names a link after the close, so these accesses must be stopped by the
        // cleared handle. They fail silently and reach neither the USB nor the SPI side of the
        // board.
        uint8_t b = 0;
        vboard_clear_log();
        out = printed([&] {
            EXPECT_EQ(cnx_com_w(0, 0, 0), -1);
            EXPECT_EQ(cnx_com_r(0, 0, &b), -1);
        });
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(vboard_request_count() + vboard_spi_count(), 0u);
        out = printed([] { EXPECT_EQ(cnx_com_close(), -1); });
        EXPECT_EQ(out, lines{"ERROR: concentrator is not connected"});
    }
}

/* Each failing step of an open leaves no handle behind, so the next close
 * and open are safe. */
TEST_F(ComLink, AfterAFailedOpenCloseAndOpenAreSafe)
{
    // Rows with VBOARD_FAULT_NONE fail through their path alone; the others open the real port and
    // let the board spoil one answer. A null last_line stands for the message built at run time
    // below.
    const struct {
        const char *name;
        int type;
        const char *path;
        vboard_fault_kind kind;
        int req_type;
        unsigned after;
        uint32_t param;
        const char *last_line;
    } cases[] = {
        {"usb: path missing", CNX_COM_USB, "/dev/ttyACM7", VBOARD_FAULT_NONE, -1, 0, 0,
         "ERROR: failed to open COM port /dev/ttyACM7 - No such file or directory"},
        {"usb: not a tty", CNX_COM_USB, "/dev/null", VBOARD_FAULT_NONE, -1, 0, 0,
         "ERROR: failed to configure COM port /dev/null"},
        {"usb: ping fails", CNX_COM_USB, "/dev/ttyACM0", VBOARD_FAULT_ACK_TYPE, REQ_PING, 0, 0x41,
         "ERROR: failed to ping the concentrator MCU"},
        {"usb: status fails", CNX_COM_USB, "/dev/ttyACM0", VBOARD_FAULT_ACK_TYPE, REQ_GET_STATUS, 0, 0x40,
         "ERROR: failed to get status from the concentrator MCU"},
        {"usb: reset fails", CNX_COM_USB, "/dev/ttyACM0", VBOARD_FAULT_GPIO_STATUS, REQ_WRITE_GPIO, 0, 1,
         "ERROR: failed to reset QUARN"},
        {"spi: node missing", CNX_COM_SPI, "/dev/spidev3.1", VBOARD_FAULT_NONE, -1, 0, 0,
         "ERROR: failed to open SPI device /dev/spidev3.1 - No such file or directory"},
        {"spi: not a spidev node", CNX_COM_SPI, "/dev/null", VBOARD_FAULT_NONE, -1, 0, 0,
         nullptr},
    };
    // The reason text is taken from the same ioctl on the same node, so the expectation follows
    // the running kernel instead of a fixed wording.
    const std::string not_spidev =
        "ERROR: failed to set SPI mode on /dev/null - " + kernel_ioctl_error("/dev/null", SPI_IOC_WR_MODE);
    for (const auto &c : cases) {
        vboard_fault_clear();
        if (c.kind != VBOARD_FAULT_NONE)
            vboard_fault(c.kind, c.req_type, c.after, 1, c.param);
        // Counted before the open so that the same count afterwards proves that the failing step
        // gave back the descriptors opened on the way.
        const int fds = open_fd_count();
        lines out = printed([&] { EXPECT_EQ(cnx_com_open(c.type, c.path), -1) << c.name; });
        ASSERT_FALSE(out.empty()) << c.name;
        EXPECT_EQ(out.back(), c.last_line ? std::string(c.last_line) : not_spidev) << c.name;
        EXPECT_EQ(cnx_com_type(), c.type) << c.name << ": the requested type is kept";
        EXPECT_EQ(cnx_com_target(), nullptr) << c.name;
        EXPECT_EQ(open_fd_count(), fds) << c.name;

        out = printed([] { EXPECT_EQ(cnx_com_close(), -1); });
        EXPECT_EQ(out, lines{"ERROR: concentrator is not connected"}) << c.name;

        // The fault must be gone before the retry, which uses the good path of the same link type
        // and then makes a real write to show that the link works.
        vboard_fault_clear();
        out = printed([&] { EXPECT_EQ(cnx_com_open(c.type, c.type == CNX_COM_USB ? "/dev/ttyACM0" : "/dev/spidev0.0"), 0); });
        ASSERT_NE(cnx_com_target(), nullptr) << c.name << ::testing::PrintToString(out);
        EXPECT_EQ(cnx_com_w(0, 0x0001, 0x01), 0) << c.name;
        out = printed([] { EXPECT_EQ(cnx_com_close(), 0); });
        EXPECT_EQ(cnx_com_target(), nullptr);
    }
}

TEST_F(ComLink, StateResetReturnsTheLinkToTheProgramsStart)
{
    open_usb();
    ASSERT_EQ(cnx_com_set_write_mode(1), 0);
    ASSERT_EQ(cnx_com_w(0x00, 0x0100, 0x3C), 0);
    // One write is now waiting in the bulk buffer. The reset has to drop it along with the handle
    // and the type, or it would go out with the first flush of the next link.
    ASSERT_EQ(mcu_spi_bulk_buffer()->count, 1);
    lines out = printed(cnx_com_state_reset);
    EXPECT_EQ(out, lines{"Closing USB communication interface"});
    EXPECT_EQ(cnx_com_type(), CNX_COM_NONE);
    EXPECT_EQ(cnx_com_target(), nullptr);
    EXPECT_EQ(mcu_spi_bulk_buffer()->count, 0) << "the stored write never goes out";
    EXPECT_EQ(mcu_spi_bulk_buffer()->used, 0);
    EXPECT_EQ(printed(cnx_com_state_reset), lines{}) << "nothing open: nothing to say";

    /* the next link starts in single mode: a write goes out at once */
    open_usb();
    EXPECT_EQ(cnx_com_w(0x00, 0x0100, 0x3C), 0);
    EXPECT_EQ(sent_records(), bytes({0x00, 1, 0, 0x00, 0x04, 0x00, 0x81, 0x00, 0x3C}));
}

} // namespace
