/*
 * The concentrator's SPI backend on the virtual board's spidev node: device
 * settings made at open, the frames of each access, bursts split into
 * chunks, failed transfers and failed opens, and one user per device.
 */
#include "melvo_spi.h"

#include "kesto_com.h"
#include "melvo_com.h"

#include "board_fixture.h"

#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

using namespace melvo_test;

namespace {

// Fixture that keeps one handle, target, on the board's /dev/spidev0.0. SetUp starts the board but
// opens nothing, so a test of failing opens begins with no handle held; tests that need one call
// open_node(). Whatever is left in target when a test ends is closed by TearDown, so a test that
// closes the handle itself has to set target back to null.
class SpiBackend : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        start_board();
    }
    void TearDown() override
    {
        // Null means there is nothing to release: the test opened no handle, or closed it and
        // cleared the field. The close comes before the base class tears down, undoing SetUp in
        // reverse order.
        if (target != nullptr)
            cnx_spi_close(target);
        BoardTest::TearDown();
    }
    void open_node()
    {
        // An ASSERT inside the lambda leaves only the lambda, so after a failed open the code goes
        // on here; the null check of target is what ends the helper. Neither of them ends the test
        // that called it.
        lines out = printed([&] { ASSERT_EQ(cnx_spi_open("/dev/spidev0.0", &target), 0); });
        ASSERT_NE(target, nullptr);
        EXPECT_TRUE(out.empty()) << ::testing::PrintToString(out);
    }
    // The handle points at an int that holds the descriptor, which is why the cast is enough.
    // Nothing is checked here, so target has to be an open handle.
    int fd() const
    {
        return *static_cast<int *>(target);
    }

    void *target = nullptr;
};

// The bytes sent in one logged transfer. len is the length of the whole transfer while tx is an
// array of fixed size, so the copy stops at the smaller of the two; without that a long burst
// would be read past the end of the array.
bytes tx_of(const vboard_spi_transfer &t)
{
    return bytes(t.tx, t.tx + std::min<size_t>(t.len, sizeof t.tx));
}

TEST_F(SpiBackend, OpenSetsModeWordSizeAndSpeed)
{
    open_node();
    // Start values that differ from the expected ones, so a query that stores nothing can't pass.
    // The mode starts at 0xFF because SPI_MODE_0 is itself 0.
    uint8_t mode = 0xFF, bits = 0;
    uint32_t speed = 0;
    ASSERT_EQ(vboard_spi_settings("/dev/spidev0.0", &mode, &bits, &speed), 0);
    EXPECT_EQ(mode, SPI_MODE_0);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(speed, static_cast<uint32_t>(CNX_SPI_SPEED_HZ));
    /* the handle's descriptor is the node itself: the radios send their own transfers on it */
    speed = 0;
    // speed was put back to 0 above, so this value has to come through the handle's own
    // descriptor. The number is written out here, where the earlier check uses the constant, so a
    // changed CNX_SPI_SPEED_HZ shows up.
    ASSERT_EQ(ioctl(fd(), SPI_IOC_RD_MAX_SPEED_HZ, &speed), 0);
    EXPECT_EQ(speed, 2000000u);
    EXPECT_EQ(vboard_spi_count(), 0u) << "no transfer at open";
    EXPECT_EQ(cnx_spi_chunk_size(), static_cast<size_t>(CNX_SPI_CHUNK_SIZE));
}

// Compares every byte of each frame. The address goes high byte first, with bit 15 set for a
// write: 0x5A12 is sent as 0xDA, 0x12, because 0x5A | 0x80 is 0xDA. A read has one filler byte
// between address and data, so one byte read takes five on the bus and three take seven.
TEST_F(SpiBackend, EachAccessIsOneFrame)
{
    open_node();
    vboard_reg_set(0x5A12, 0x11);
    vboard_reg_set(0x0100, 0x01);
    vboard_reg_set(0x0101, 0x02);
    vboard_reg_set(0x0102, 0x03);
    const uint8_t three[3] = {0xB1, 0xB2, 0xB3};
    uint8_t got[3] = {};
    uint8_t one = 0;

    struct frame_case {
        const char *name;
        std::function<int()> call;
        std::vector<bytes> tx; /* one per transfer */
    };
    // The order of the rows matters, since they share the registers. The burst read has to find
    // 0x01, 0x02, 0x03 from 0x0100 on before the rmw changes the first of them. That rmw has the
    // mask 0x18 (two bits from bit 3) and the shifted value 2 << 3 = 0x10, so 0x01 becomes 0x11.
    const frame_case cases[] = {
        {"read 0x5A12", [&] { return cnx_spi_r(target, 0x00, 0x5A12, &one); }, {{0x00, 0x5A, 0x12, 0x00, 0x00}}},
        {"read of 0xDA12 clears bit 15", [&] { return cnx_spi_r(target, 0x00, 0xDA12, &one); },
         {{0x00, 0x5A, 0x12, 0x00, 0x00}}},
        {"write 0x3C to 0x5A12, mux 1", [&] { return cnx_spi_w(target, 0x01, 0x5A12, 0x3C); },
         {{0x01, 0xDA, 0x12, 0x3C}}},
        {"write 0x3C to 0x5A12", [&] { return cnx_spi_w(target, 0x00, 0x5A12, 0x3C); }, {{0x00, 0xDA, 0x12, 0x3C}}},
        {"burst write of three at 0x0200", [&] { return cnx_spi_wb(target, 0x00, 0x0200, three, 3); },
         {{0x00, 0x82, 0x00, 0xB1, 0xB2, 0xB3}}},
        {"burst read of three at 0x0100", [&] { return cnx_spi_rb(target, 0x00, 0x0100, got, 3); },
         {{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}}},
        {"rmw reads then writes", [&] { return cnx_spi_rmw(target, 0x00, 0x0100, 3, 2, 2); },
         {{0x00, 0x01, 0x00, 0x00, 0x00}, {0x00, 0x81, 0x00, 0x11}}},
    };
    for (const auto &c : cases) {
        vboard_clear_log();
        lines out = printed([&] { EXPECT_EQ(c.call(), 0) << c.name; });
        EXPECT_TRUE(out.empty()) << c.name;
        const auto seen = board_spi();
        // This has to stop the test on a mismatch: the loop below runs over the transfers seen and
        // indexes the expected ones with the same counter, so an extra transfer would read past
        // the end of c.tx.
        ASSERT_EQ(seen.size(), c.tx.size()) << c.name;
        for (size_t i = 0; i < seen.size(); i++) {
            EXPECT_STREQ(seen[i].path, "/dev/spidev0.0") << c.name;
            EXPECT_EQ(seen[i].len, c.tx[i].size()) << c.name;
            EXPECT_EQ(tx_of(seen[i]), c.tx[i]) << c.name;
            EXPECT_EQ(seen[i].speed_hz, 0u) << c.name << ": the device's speed applies";
            EXPECT_EQ(seen[i].bits_per_word, 0) << c.name;
        }
        // Checked at once, because the next row reads into the same variable and would hide a
        // first read that stored nothing.
        if (&c == &cases[0]) {
            EXPECT_EQ(one, 0x11);
        }
    }
    EXPECT_EQ(vboard_reg_get(0x5A12), 0x3C);
    EXPECT_EQ(bytes(got, got + 3), bytes({0x01, 0x02, 0x03}));
    EXPECT_EQ(vboard_reg_get(0x0200), 0xB1);
    EXPECT_EQ(vboard_reg_get(0x0202), 0xB3);
    EXPECT_EQ(vboard_reg_get(0x0100), 0x11) << "0x01 with bits 4..3 set to 0b10";
}

// Each row gives the whole register before and after, so bits outside the field are checked too.
// For the first row the mask is 0x18: 0xFF without it is 0xE7, and 2 << 3 = 0x10 makes 0xF7. Data
// wider than the field is cut, so 0xFF into one bit gives 0x01. A field at offset 8 lies outside
// the byte and leaves 0x55 as it was.
TEST_F(SpiBackend, ReadModifyWriteChangesOnlyTheField)
{
    open_node();
    const struct {
        uint8_t before, offset, count, data, after;
    } cases[] = {
        {0xFF, 3, 2, 2, 0xF7},  {0x00, 0, 1, 0xFF, 0x01}, {0xA5, 0, 8, 0x3C, 0x3C},
        {0x0F, 4, 4, 0x9, 0x9F}, {0xFF, 7, 1, 0, 0x7F},    {0x55, 8, 1, 1, 0x55},
    };
    for (const auto &c : cases) {
        vboard_reg_set(0x0042, c.before);
        EXPECT_EQ(cnx_spi_rmw(target, 0x00, 0x0042, c.offset, c.count, c.data), 0);
        EXPECT_EQ(vboard_reg_get(0x0042), c.after)
            << "before " << int(c.before) << " offset " << int(c.offset) << " count " << int(c.count);
    }
}

// 2500 bytes take three frames, 1024 + 1024 + 452, each with an address of its own: 0x1000, 0x1400
// and 0x1800. In the writes their high bytes appear as 0x90, 0x94 and 0x98 because of the write
// bit.
TEST_F(SpiBackend, BurstsAreSplitIntoChunksAtConsecutiveAddresses)
{
    open_node();
    bytes data(2500);
    // As 13 is odd, the pattern goes through all 256 byte values before it repeats, so data
    // shifted by a few places does not compare equal.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 13 + 1);
    ASSERT_EQ(cnx_spi_wb(target, 0x00, 0x1000, data.data(), static_cast<uint16_t>(data.size())), 0);
    auto seen = board_spi();
    ASSERT_EQ(seen.size(), 3u);
    const struct {
        uint32_t len;
        bytes head;
    } writes[] = {{3 + 1024, {0x00, 0x90, 0x00}}, {3 + 1024, {0x00, 0x94, 0x00}}, {3 + 452, {0x00, 0x98, 0x00}}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(seen[i].len, writes[i].len) << i;
        EXPECT_EQ(bytes(seen[i].tx, seen[i].tx + 3), writes[i].head) << i;
        // The data starts right behind the three header bytes, so byte 3 of frame i has to be the
        // first byte of chunk i.
        EXPECT_EQ(seen[i].tx[3], data[i * 1024]) << i;
    }
    for (size_t i = 0; i < data.size(); i++)
        ASSERT_EQ(vboard_reg_get(static_cast<uint16_t>(0x1000 + i)), data[i]) << i;

    // Forgets the three write frames, so that the count and the indexes below refer to the reads
    // alone.
    vboard_clear_log();
    bytes back(2500, 0);
    ASSERT_EQ(cnx_spi_rb(target, 0x00, 0x1000, back.data(), static_cast<uint16_t>(back.size())), 0);
    EXPECT_EQ(back, data);
    seen = board_spi();
    ASSERT_EQ(seen.size(), 3u);
    // Reads carry four bytes before the data where writes carry three, because of the filler byte.
    // Their address bytes have no write bit, hence 0x10 where the write had 0x90.
    const uint32_t read_lens[] = {4 + 1024, 4 + 1024, 4 + 452};
    const uint8_t read_hi[] = {0x10, 0x14, 0x18};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(seen[i].len, read_lens[i]) << i;
        EXPECT_EQ(tx_of(seen[i])[1], read_hi[i]) << i;
        EXPECT_EQ(seen[i].rx[4], data[i * 1024]) << i << ": data clocked in from offset 4";
    }

    /* an empty burst sends nothing */
    vboard_clear_log();
    EXPECT_EQ(cnx_spi_wb(target, 0x00, 0x1000, data.data(), 0), 0);
    EXPECT_EQ(cnx_spi_rb(target, 0x00, 0x1000, back.data(), 0), 0);
    EXPECT_EQ(vboard_spi_count(), 0u);
}

// A transfer that moves too few bytes is treated like one the kernel refuses: -1 and the same
// line. The single-byte calls and the rmw go through the burst functions, so the expected lines
// name cnx_spi_wb or cnx_spi_rb whichever call was made.
TEST_F(SpiBackend, FailedTransfersAreReported)
{
    open_node();
    uint8_t v = 0;
    struct fail_case {
        const char *name;
        vboard_spidev_fault_kind kind;
        std::function<int()> call;
        const char *line;
    };
    const fail_case cases[] = {
        {"write, EIO", VBOARD_SPIDEV_EIO, [&] { return cnx_spi_w(target, 0, 0x5A12, 1); },
         "ERROR: cnx_spi_wb: SPI write of 1 bytes at 0x5A12 failed"},
        {"write, short", VBOARD_SPIDEV_SHORT, [&] { return cnx_spi_w(target, 0, 0x5A12, 1); },
         "ERROR: cnx_spi_wb: SPI write of 1 bytes at 0x5A12 failed"},
        {"read, EIO", VBOARD_SPIDEV_EIO, [&] { return cnx_spi_r(target, 0, 0x0007, &v); },
         "ERROR: cnx_spi_rb: SPI read of 1 bytes at 0x0007 failed"},
        {"read, short", VBOARD_SPIDEV_SHORT, [&] { return cnx_spi_r(target, 0, 0x0007, &v); },
         "ERROR: cnx_spi_rb: SPI read of 1 bytes at 0x0007 failed"},
        {"rmw, its read fails", VBOARD_SPIDEV_EIO, [&] { return cnx_spi_rmw(target, 0, 0x0007, 0, 1, 1); },
         "ERROR: cnx_spi_rb: SPI read of 1 bytes at 0x0007 failed"},
    };
    for (const auto &c : cases) {
        vboard_spidev_fault(c.kind, 1);
        lines out = printed([&] { EXPECT_EQ(c.call(), -1) << c.name; });
        EXPECT_EQ(out, lines{c.line}) << c.name;
    }
    // The rmw was to set bit 0 and would have left 0x01 here. Its write must not follow a read
    // that failed.
    EXPECT_EQ(vboard_reg_get(0x0007), 0x00) << "the failed rmw wrote nothing";

    /* a failing chunk ends the burst */
    static bytes data(3000, 0x77);
    vboard_clear_log();
    // 3000 bytes would take frames of 1024, 1024 and 952 data bytes. The first one comes up short,
    // so the line names that chunk's size and address, and the log holds one transfer.
    vboard_spidev_fault(VBOARD_SPIDEV_SHORT, 1);
    lines out = printed([&] { EXPECT_EQ(cnx_spi_wb(target, 0, 0x0000, data.data(), 3000), -1); });
    EXPECT_EQ(out, lines{"ERROR: cnx_spi_wb: SPI write of 1024 bytes at 0x0000 failed"});
    EXPECT_EQ(vboard_spi_count(), 1u);
}

TEST_F(SpiBackend, NullArgumentsAreRefusedSilently)
{
    open_node();
    uint8_t v = 0;
    lines out = printed([&] {
        // A refused open must not write to the slot: target still holds the open handle that the
        // calls below and TearDown use.
        EXPECT_EQ(cnx_spi_open(nullptr, &target), -1);
        EXPECT_EQ(cnx_spi_open("/dev/spidev0.0", nullptr), -1);
        EXPECT_EQ(cnx_spi_close(nullptr), -1);
        EXPECT_EQ(cnx_spi_w(nullptr, 0, 0, 0), -1);
        EXPECT_EQ(cnx_spi_r(nullptr, 0, 0, &v), -1);
        EXPECT_EQ(cnx_spi_r(target, 0, 0, nullptr), -1);
        EXPECT_EQ(cnx_spi_wb(target, 0, 0, nullptr, 1), -1);
        EXPECT_EQ(cnx_spi_rb(target, 0, 0, nullptr, 1), -1);
        EXPECT_EQ(cnx_spi_rmw(nullptr, 0, 0, 0, 1, 0), -1);
    });
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(vboard_spi_count(), 0u);
}

// The two paths fail at different depths. The missing node fails in the open itself, while
// /dev/null opens and is refused only when the mode is set, so by then there is a descriptor to
// give back. The count of open descriptors before and after shows that it was.
TEST_F(SpiBackend, FailedOpensStoreNothingAndLeakNothing)
{
    const struct {
        const char *path;
        const char *line;
    } cases[] = {
        {"/dev/spidev1.0", "ERROR: failed to open SPI device /dev/spidev1.0 - No such file or directory"},
        {"/dev/null", nullptr},
    };
    // The error text for this ioctl is fetched while the test runs, so no particular kernel answer
    // is written into the test. A row with a null line stands for this one.
    const std::string not_spidev =
        "ERROR: failed to set SPI mode on /dev/null - " + kernel_ioctl_error("/dev/null", SPI_IOC_WR_MODE);
    for (const auto &c : cases) {
        const int fds = open_fd_count();
        void *slot = nullptr;
        lines out = printed([&] { EXPECT_EQ(cnx_spi_open(c.path, &slot), -1) << c.path; });
        EXPECT_EQ(out, lines{c.line ? std::string(c.line) : not_spidev});
        EXPECT_EQ(slot, nullptr) << c.path;
        EXPECT_EQ(open_fd_count(), fds) << c.path;
    }
}

/* A second spidev device on the board, answering nothing in particular. */
int quiet_device(void *, const uint8_t *, uint8_t *rx, size_t len)
{
    // memset must not be given a null pointer, so a transfer without a receive buffer is left
    // alone; otherwise the answer is all zeros.
    if (rx != nullptr)
        memset(rx, 0, len);
    return 0;
}

TEST_F(SpiBackend, TwoHandlesAreIndependentAndCloseReleasesEach)
{
    open_node();
    /* each handle on a device of its own: one device takes one user */
    ASSERT_EQ(vboard_declare_spidev("/dev/spidev0.1", quiet_device, nullptr), 0);
    void *second = nullptr;
    ASSERT_EQ(cnx_spi_open("/dev/spidev0.1", &second), 0);
    ASSERT_NE(second, target);
    // Both numbers are copied now because the handles can't be read once they are closed.
    const int fd1 = fd(), fd2 = *static_cast<int *>(second);
    EXPECT_NE(fd1, fd2);
    EXPECT_TRUE(printed([&] { EXPECT_EQ(cnx_spi_close(second), 0); }).empty());
    // F_GETFD fails on a number that is not open. It has to be asked before another file is
    // opened, which could take the same number and make it valid again.
    EXPECT_EQ(fcntl(fd2, F_GETFD), -1);
    EXPECT_EQ(cnx_spi_w(target, 0, 0x0001, 0x01), 0) << "the first handle still works";
    EXPECT_EQ(cnx_spi_close(target), 0);
    // Keeps TearDown from closing the handle a second time.
    target = nullptr;
    EXPECT_EQ(fcntl(fd1, F_GETFD), -1);
}

// A close that fails returns -1 but does not free the handle; it only forgets the descriptor. The
// caller still owns the handle and has to close it once more, which then returns 0.
TEST_F(SpiBackend, FailedCloseLeavesAHandleThatHoldsNoDescriptor)
{
    open_node();
    ASSERT_EQ(close(fd()), 0); /* the descriptor went away behind the handle's back */
    lines out = printed([&] { EXPECT_EQ(cnx_spi_close(target), -1); });
    EXPECT_EQ(out, lines{"ERROR: failed to close SPI device - Bad file descriptor"});
    /* a caller that keeps the handle may still read it: no transfer reaches a
     * file that took the old number */
    EXPECT_EQ(fd(), -1);
    // The kernel hands out the lowest free number, so this file takes the one just given up. If
    // the handle had kept it, the write below would go to this file and the second close would
    // shut it.
    const int reused = open("/dev/null", O_RDONLY);
    out = printed([&] { EXPECT_EQ(cnx_spi_w(target, 0, 0x0001, 0x01), -1); });
    EXPECT_EQ(out, lines{"ERROR: cnx_spi_wb: SPI write of 1 bytes at 0x0001 failed"});
    /* closing it again releases it */
    EXPECT_TRUE(printed([&] { EXPECT_EQ(cnx_spi_close(target), 0); }).empty());
    target = nullptr;
    EXPECT_NE(fcntl(reused, F_GETFD), -1) << "the file that reused the number is still open";
    close(reused);
    EXPECT_EQ(vboard_spi_count(), 0u);
}

/* One user per device, as on the MCU's port: a second open of a device
 * already open is refused before it touches the device, and leaks nothing;
 * the device is free again once its holder closes it. */
TEST_F(SpiBackend, ADeviceInUseIsRefused)
{
    open_node();
    vboard_clear_log();
    // The second pass shows that a refused attempt, with its own clean-up, does not loosen the
    // holder's claim on the device.
    for (int pass = 0; pass < 2; pass++) {
        const int fds = open_fd_count();
        void *slot = nullptr;
        lines out = printed([&] { EXPECT_EQ(cnx_spi_open("/dev/spidev0.0", &slot), -1); });
        EXPECT_EQ(out, lines{"ERROR: SPI device /dev/spidev0.0 is in use by another process"}) << pass;
        EXPECT_EQ(slot, nullptr) << pass;
        EXPECT_EQ(open_fd_count(), fds) << pass;
    }
    /* so is one from another program */
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status: 0 only if the open returned -1 and stored
    // nothing. It leaves with _exit so that it does not run the rest of the test or the parent's
    // exit handlers, and it flushes stdout itself because _exit does not.
    if (child == 0) {
        void *slot = nullptr;
        const int rc = cnx_spi_open("/dev/spidev0.0", &slot);
        fflush(stdout);
        _exit(rc == -1 && slot == nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(cnx_spi_w(target, 0, 0x0001, 0x01), 0) << "the holder's handle still works";

    EXPECT_EQ(cnx_spi_close(target), 0);
    target = nullptr;
    // Succeeds only if the close gave the device back, and leaves a handle for TearDown to close.
    open_node();
}

/* Through the links: the concentrator's and the kesto's devices each take one
 * user, and the kesto gives its device back when it is opened again. */
TEST_F(SpiBackend, TheLinksLockTheirDevices)
{
    ASSERT_EQ(vboard_declare_spidev("/dev/spidev0.1", quiet_device, nullptr), 0);
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_open(0, "/dev/spidev0.1"), 0); }), lines{});
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_open(0, "/dev/spidev0.1"), 0); }), lines{}) << "its own device again";
    lines out = printed([] { EXPECT_EQ(cnx_com_open(CNX_COM_SPI, "/dev/spidev0.1"), -1); });
    EXPECT_EQ(out, lines({"Opening SPI communication interface",
                          "ERROR: SPI device /dev/spidev0.1 is in use by another process"}));
    EXPECT_EQ(printed([] { EXPECT_EQ(cnx_com_open(CNX_COM_SPI, "/dev/spidev0.0"), 0); }),
              lines{"Opening SPI communication interface"});
    out = printed([] { EXPECT_EQ(kesto_com_open(0, "/dev/spidev0.0"), -1); });
    EXPECT_EQ(out, lines({"ERROR: SPI device /dev/spidev0.0 is in use by another process",
                          "ERROR: kesto_com_open: Failed to connect to kesto radio on /dev/spidev0.0"}));
    (void)printed([] {
        // The links keep their handles to themselves and not in target, so TearDown would not
        // release them. Both devices are given back here.
        kesto_com_close();
        cnx_com_close();
    });
}

} // namespace
