/*
 * Self-test of the virtual kesto, spoken to in raw frames on its spidev node
 * and in raw MCU requests on the board's pty, with no library in between.
 */
#include "vboard.h"
#include "vkesto.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Checks the virtual kesto over both roads that lead to it, its own spidev node and MCU requests
// on the board's tty. The table holds the 386 words of the image that the chip accepts as its
// patch. SetUp() starts the board, attaches the chip and opens its node. The helpers build on one
// another: reg_write() and reg_read() wrap xfer(), and version() and load() wrap those. The
// vkesto_ calls look at or change the chip directly, without a transfer, so they do not add to its
// frame count.
const uint32_t kImage[386] = {
#include "kesto_pram_table.inc"
};

// The scan time per sample is set to 0, so a scan is over by the next read unless a test slows it
// down. The tty stays closed except in the test that needs it.
class VirtualKesto : public ::testing::Test {
protected:
    void SetUp() override
    {
        vboard_config cfg;
        vboard_config_default(&cfg);
        cfg.tty_link = "/dev/ttyACM0";
        ASSERT_EQ(vboard_start(&cfg), 0);
        vkesto_config kc;
        vkesto_config_default(&kc);
        kc.scan_us_per_sample = 0;
        ASSERT_EQ(vkesto_attach(&kc, "/dev/spidev0.1"), 0);
        spi = open("/dev/spidev0.1", O_RDWR);
        ASSERT_GE(spi, 0);
    }
    void TearDown() override
    {
        if (spi >= 0)
            close(spi);
        if (tty >= 0)
            close(tty);
        vboard_stop();
    }
    /* One full-duplex transfer; returns what came back, or nothing when the
     * transfer did not move every byte. */
    bytes xfer(const bytes &tx)
    {
        // The chip answers in the same transfer, so the receive buffer is as long as what is sent.
        bytes rx(tx.size());
        spi_ioc_transfer t{};
        t.tx_buf = reinterpret_cast<uintptr_t>(tx.data());
        t.rx_buf = reinterpret_cast<uintptr_t>(rx.data());
        t.len = static_cast<uint32_t>(tx.size());
        if (ioctl(spi, SPI_IOC_MESSAGE(1), &t) != static_cast<int>(tx.size()))
            return {};
        return rx;
    }
    // Opcode 0x0D, the address high byte first, then data for consecutive addresses. A failed
    // ASSERT here marks the test as failed but does not end it.
    void reg_write(uint16_t address, const bytes &data)
    {
        bytes f = {0x0D, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
        f.insert(f.end(), data.begin(), data.end());
        ASSERT_EQ(xfer(f).size(), f.size());
    }
    bytes reg_read(uint16_t address, size_t count)
    {
        // Opcode, two address bytes and one filler byte come before the data, which is why the
        // first four bytes of the answer are dropped. An empty answer is returned as it is,
        // because there would be nothing to skip in it.
        bytes f(4 + count, 0);
        f[0] = 0x1D;
        f[1] = static_cast<uint8_t>(address >> 8);
        f[2] = static_cast<uint8_t>(address);
        bytes rx = xfer(f);
        return rx.empty() ? rx : bytes(rx.begin() + 4, rx.end());
    }
    std::string version()
    {
        bytes v = reg_read(0x0320, 15);
        return std::string(v.begin(), v.end());
    }
    // Writes the words one frame at a time, high byte first, between two writes to 0x0610, and
    // finishes with the single byte 0xD9. Word i goes to 0x8000 + 4 * i, so the last of 386 words
    // starts at 0x8604.
    void load(const uint32_t *words, size_t count)
    {
        reg_write(0x0610, {0x10});
        for (size_t i = 0; i < count; i++) {
            const uint32_t w = words[i];
            reg_write(static_cast<uint16_t>(0x8000 + 4 * i), {static_cast<uint8_t>(w >> 24),
                                                               static_cast<uint8_t>(w >> 16),
                                                               static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)});
        }
        reg_write(0x0610, {0x00});
        ASSERT_EQ(xfer({0xD9}).size(), 1u);
    }

    int spi = -1;
    int tty = -1;
};

TEST_F(VirtualKesto, AnswersStatusAndRegistersInTheSameTransfer)
{
    EXPECT_EQ(xfer({0xC0, 0x00}), bytes({0xA3, 0xA3}));
    vkesto_set_status(0x2C);
    EXPECT_EQ(xfer({0xC0, 0x00}), bytes({0x2C, 0x2C}));
    // The status fills the four bytes in front of the data. The data is the start of the version
    // text that version() reads in full.
    EXPECT_EQ(xfer({0x1D, 0x03, 0x20, 0x00, 0x00, 0x00}), bytes({0x2C, 0x2C, 0x2C, 0x2C, 'K', 'E'}));
    EXPECT_EQ(version(), VKESTO_VERSION_ROM);
    reg_write(0x08AC, {0xCB, 0x11});
    EXPECT_EQ(vkesto_reg_get(0x08AC), 0xCB);
    EXPECT_EQ(vkesto_reg_get(0x08AD), 0x11);
    // Two status reads, one short register read, the read in version() and one write make five, so
    // the write has index 4.
    ASSERT_EQ(vkesto_frame_count(), 5u);
    uint8_t f[8];
    EXPECT_EQ(vkesto_frame(4, f, sizeof f), 5u);
    EXPECT_EQ(bytes(f, f + 5), bytes({0x0D, 0x08, 0xAC, 0xCB, 0x11}));
}

TEST_F(VirtualKesto, ReportsThePatchVersionOnlyAfterACompleteLoadOfItsImage)
{
    /* partial: the last word missing */
    load(kImage, 385);
    EXPECT_EQ(version(), VKESTO_VERSION_ROM);
    EXPECT_FALSE(vkesto_patched());
    /* an image other than the one the chip expects */
    uint32_t other[386];
    // The table is constant, so the changed image is a copy. One flipped bit keeps the number of
    // words right and makes just the content wrong.
    memcpy(other, kImage, sizeof other);
    other[200] ^= 1;
    load(other, 386);
    EXPECT_EQ(version(), VKESTO_VERSION_ROM);
    /* the whole image, in a sequence of its own */
    load(kImage, 386);
    EXPECT_EQ(version(), VKESTO_VERSION_PATCHED);
    EXPECT_TRUE(vkesto_patched());
}

TEST_F(VirtualKesto, ScanRunsCompletesWithAHistogramAndCanBeAborted)
{
    // The scan asks for 0x012C = 300 samples. At 100000 us each it takes 30 seconds, so the next
    // read is sure to find it running.
    vkesto_set_scan_us_per_sample(100000);
    ASSERT_EQ(xfer({0x9B, 0x01, 0x2C, 0x0B, 0, 0, 0, 0, 0, 0}).size(), 10u);
    EXPECT_EQ(reg_read(0x07CD, 1), bytes({0x0F}));
    // This write stops the scan, and the state register goes from 0x0F to 0xF0. A scan that ran to
    // its end leaves 0xFF there.
    reg_write(0x089B, {0x00});
    EXPECT_EQ(reg_read(0x07CD, 1), bytes({0xF0}));

    vkesto_set_scan_us_per_sample(0);
    ASSERT_EQ(xfer({0x9B, 0x01, 0x2C, 0x0B, 0, 0, 0, 0, 0, 0}).size(), 10u);
    EXPECT_EQ(reg_read(0x07CD, 1), bytes({0xFF}));
    // 33 levels of two bytes each, high byte first, make 66 bytes.
    bytes r = reg_read(0x0401, 66);
    ASSERT_EQ(r.size(), 66u);
    unsigned total = 0, peak = 0, at = 0;
    for (size_t i = 0; i < 33; i++) {
        const unsigned c = (r[2 * i] << 8) | r[2 * i + 1];
        total += c;
        // With equal counts the first level keeps the peak.
        if (c > peak) {
            peak = c;
            at = static_cast<unsigned>(i);
        }
    }
    EXPECT_EQ(total, 300u) << "every sample counted once";
    EXPECT_GT(at, 10u);
    EXPECT_LT(at, 30u);
    EXPECT_EQ((r[0] << 8) | r[1], 0) << "no noise at the top level";
}

TEST_F(VirtualKesto, CalibrationErrorBitOnDemand)
{
    // Two status bytes come first, then a two-byte value in which the error is bit 4 of the low
    // byte.
    EXPECT_EQ(xfer({0x17, 0, 0, 0}), bytes({0xA3, 0xA3, 0x00, 0x00}));
    vkesto_set_calibration_error(1);
    EXPECT_EQ(xfer({0x17, 0, 0, 0}), bytes({0xA3, 0xA3, 0x00, 0x10}));
}

TEST_F(VirtualKesto, FailedTransfersComeBackShortAndDoNotReachTheChip)
{
    // The arguments are how many transfers to let through and how many to fail after that, so the
    // second of the three below fails.
    vkesto_fail(1, 1);
    reg_write(0x08AC, {0x01});
    EXPECT_TRUE(xfer({0x0D, 0x08, 0xAC, 0x02}).empty());
    EXPECT_EQ(vkesto_reg_get(0x08AC), 0x01);
    reg_write(0x08AC, {0x03});
    EXPECT_EQ(vkesto_reg_get(0x08AC), 0x03);
    // The failed transfer is not counted as a frame.
    EXPECT_EQ(vkesto_frame_count(), 2u);
}

TEST_F(VirtualKesto, AnswersOnTheMcuDeviceSelectorOne)
{
    tty = open("/dev/ttyACM0", O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(tty, &tio), 0);
    // Raw mode keeps the tty from echoing or changing the binary frames.
    cfmakeraw(&tio);
    ASSERT_EQ(tcsetattr(tty, TCSANOW, &tio), 0);
    /* status read, then a write that fails */
    vkesto_fail(1, 1);
    // The third byte of each record selects the device, here 1. Records of 7 and 6 bytes give the
    // length 0x0D = 13.
    const bytes req = {0x09, 0x00, 0x0D, 0x06, 0x00, 0x01, 0x01, 0x00, 0x02, 0xC0, 0x00,
                       0x01, 0x01, 0x01, 0x00, 0x01, 0xD9};
    ASSERT_EQ(write(tty, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    bytes got;
    while (got.size() < 17) {
        pollfd p{tty, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            break;
        uint8_t buf[64];
        const ssize_t n = read(tty, buf, sizeof buf);
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    // In the answer that third byte is the status: 0 for the first record, 1 for the one that
    // failed. The failed record keeps its length and carries 0x00 as data, so the answer is 17
    // bytes long like the request.
    EXPECT_EQ(got, bytes({0x09, 0x00, 0x0D, 0x46, 0x00, 0x01, 0x00, 0x00, 0x02, 0xA3, 0xA3,
                          0x01, 0x01, 0x01, 0x00, 0x01, 0x00}));
}

} // namespace
