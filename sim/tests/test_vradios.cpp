/*
 * Self-test of the virtual radios, spoken to in raw transfers with no library
 * in between: the olvex radios' registers, lock bit and stuck register, and
 * the drenn's frame log, answers and failed records, over the spidev node
 * and through the MCU.
 */
#include "vboard.h"
#include "vdrenn.h"
#include "volvex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Starts a fresh board for each test with its spidev node already open, while the serial port is
// opened only by the first mcu_transfer. A test attaches its radio model, then drives it with
// transfer over spidev or mcu_transfer through the MCU, and checks the outcome in the returned
// bytes and in the model's own accessors.
class VirtualRadios : public ::testing::Test {
protected:
    void SetUp() override
    {
        vboard_config cfg;
        vboard_config_default(&cfg);
        cfg.tty_link = "/dev/ttyACM0";
        cfg.spi_path = "/dev/spidev0.0";
        ASSERT_EQ(vboard_start(&cfg), 0);
        spi = open("/dev/spidev0.0", O_RDWR);
        ASSERT_GE(spi, 0);
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp stopped at a failed assertion, so either descriptor may
        // still be -1 here.
        if (spi >= 0)
            close(spi);
        if (tty >= 0)
            close(tty);
        vboard_stop();
    }
    /* One full-duplex transfer; returns what came back. */
    bytes transfer(const bytes &tx)
    {
        // The 0xEE filling keeps an rx byte that was left unwritten from passing as a zero.
        bytes rx(tx.size(), 0xEE);
        spi_ioc_transfer k{};
        k.tx_buf = reinterpret_cast<uintptr_t>(tx.data());
        k.rx_buf = reinterpret_cast<uintptr_t>(rx.data());
        k.len = static_cast<uint32_t>(tx.size());
        EXPECT_EQ(ioctl(spi, SPI_IOC_MESSAGE(1), &k), static_cast<int>(tx.size()));
        return rx;
    }
    /* One MULTIPLE_SPI request with one transfer record on device 0; the
     * acknowledge's payload. */
    bytes mcu_transfer(const bytes &frame)
    {
        if (tty < 0) {
            tty = open("/dev/ttyACM0", O_RDWR | O_NOCTTY);
            termios tio{};
            tcgetattr(tty, &tio);
            // Raw mode is needed because a canonical tty holds input back until a newline and may
            // translate or swallow binary bytes.
            cfmakeraw(&tio);
            tcsetattr(tty, TCSANOW, &tio);
        }
        bytes req = {0x11, 0, 0, 0x06, 0x00, 0x01, 0x00, 0, static_cast<uint8_t>(frame.size())};
        req.insert(req.end(), frame.begin(), frame.end());
        // The size field leaves out the 4-byte header: a 4-byte frame makes a 13-byte request and
        // a size of 9. Only the low size byte is filled in, so a frame may be at most 250 bytes
        // long.
        req[2] = static_cast<uint8_t>(req.size() - 4);
        EXPECT_EQ(write(tty, req.data(), req.size()), static_cast<ssize_t>(req.size()));
        bytes got;
        const size_t want = 4 + 5 + frame.size();
        // The acknowledge may arrive in pieces. One second of silence ends the wait with whatever
        // has come so far.
        while (got.size() < want) {
            pollfd p{tty, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0)
                break;
            uint8_t buf[256];
            ssize_t n = read(tty, buf, sizeof buf);
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
        return got.size() >= 4 ? bytes(got.begin() + 4, got.end()) : got;
    }
    int spi = -1;
    int tty = -1;
};

TEST_F(VirtualRadios, OlvexRegistersAnswerTheirOwnMuxTarget)
{
    volvex_attach();
    // The first byte selects the radio, 0x01 for radio 0 and 0x02 for radio 1. 0x88 is the write
    // flag 0x80 plus register 0x08, and a write gets only idle bytes back.
    EXPECT_EQ(transfer({0x01, 0x88, 0x5E}), bytes({VOLVEX_MISO_IDLE, VOLVEX_MISO_IDLE, VOLVEX_MISO_IDLE}));
    EXPECT_EQ(transfer({0x02, 0x88, 0x33}).size(), 3u);
    EXPECT_EQ(volvex_reg_get(0, 0x08), 0x5E);
    EXPECT_EQ(volvex_reg_get(1, 0x08), 0x33);
    EXPECT_EQ(transfer({0x01, 0x08, 0x00}), bytes({VOLVEX_MISO_IDLE, VOLVEX_MISO_IDLE, 0x5E}));
    EXPECT_EQ(transfer({0x02, 0x08, 0x00})[2], 0x33);
    /* bit 7 of the address byte is the write flag, not an address bit */
    EXPECT_EQ(transfer({0x01, 0xFF, 0x44})[2], VOLVEX_MISO_IDLE);
    EXPECT_EQ(volvex_reg_get(0, 0x7F), 0x44);
    // Only radio 0's bus traffic counts: one read of 0x08, and the writes to 0x08 and 0x7F.
    // Looking with volvex_reg_get adds nothing.
    EXPECT_EQ(volvex_reads(0), 1u);
    EXPECT_EQ(volvex_writes(0), 2u);
    /* a frame of another length is clocked but changes nothing */
    transfer({0x01, 0x88, 0x00, 0x00});
    EXPECT_EQ(volvex_reg_get(0, 0x08), 0x5E);
    // 0x0188 is the address that the first two bytes of radio 0's write frames would form
    // together.
    EXPECT_EQ(vboard_reg_get(0x0188), 0) << "the concentrator's registers see none of it";
}

TEST_F(VirtualRadios, LockBitSetsAtTheConfiguredAttempt)
{
    volvex_attach();
    volvex_lock_after(0, 3);
    volvex_reg_set(0, 0x11, 0xF0);
    for (unsigned attempt = 1; attempt <= 4; attempt++) {
        transfer({0x01, 0x80, 0x01}); /* not an attempt: bit 1 clear */
        transfer({0x01, 0x80, 0x03});
        EXPECT_EQ(volvex_lock_attempts(0), attempt);
        // The lock bit is merged into the value set beforehand: 0xF0 on attempts 1 and 2, 0xF2
        // from attempt 3 on.
        EXPECT_EQ(transfer({0x01, 0x11, 0x00})[2], attempt >= 3 ? 0xF2 : 0xF0) << attempt;
    }
    // With -1 the bit stays clear however many attempts are made; 0 then shows it on the next read
    // without a new attempt.
    volvex_lock_after(1, -1);
    for (int i = 0; i < 10; i++)
        transfer({0x02, 0x80, 0x03});
    EXPECT_EQ(transfer({0x02, 0x11, 0x00})[2] & VOLVEX_LOCK_BIT, 0);
    volvex_lock_after(1, 0);
    EXPECT_EQ(transfer({0x02, 0x11, 0x00})[2] & VOLVEX_LOCK_BIT, VOLVEX_LOCK_BIT);
}

TEST_F(VirtualRadios, StuckRegisterKeepsItsValue)
{
    volvex_attach();
    volvex_reg_set(1, 0x0A, 0x21);
    volvex_register_stuck(1, 0x0A, 1);
    // 0x8A is a write to register 0x0A. The transfer still completes in full; only the stored
    // value stays as it was.
    transfer({0x02, 0x8A, 0x7F});
    EXPECT_EQ(transfer({0x02, 0x0A, 0x00})[2], 0x21);
    volvex_register_stuck(1, 0x0A, 0);
    transfer({0x02, 0x8A, 0x7F});
    EXPECT_EQ(volvex_reg_get(1, 0x0A), 0x7F);
}

TEST_F(VirtualRadios, DrennRecordsFramesOnBothRoadsAndAnswersWhatItIsGiven)
{
    vdrenn_attach(0x03);
    const uint8_t miso[] = {0xEE, 0xEF, 0x11, 0x22, 0x33};
    vdrenn_set_answer(miso, sizeof miso);
    // The five answer bytes are padded with zero to the length of a longer frame, and cut to the
    // length of a shorter one, as the 4-byte MCU transfer below shows.
    EXPECT_EQ(transfer({0x03, 0x42, 0x00, 0x00, 0x00, 0x00}), bytes({0xEE, 0xEF, 0x11, 0x22, 0x33, 0x00}));
    bytes ack = mcu_transfer({0x03, 0x42, 0x00, 0x00});
    EXPECT_EQ(ack, bytes({0x00, 0x01, 0x00, 0x00, 0x04, 0xEE, 0xEF, 0x11, 0x22}));
    ASSERT_EQ(vdrenn_frame_count(), 2u);
    uint8_t f[8];
    ASSERT_EQ(vdrenn_frame(0, f, sizeof f), 6u);
    EXPECT_EQ(bytes(f, f + 6), bytes({0x03, 0x42, 0, 0, 0, 0}));
    ASSERT_EQ(vdrenn_frame(1, f, sizeof f), 4u);
    EXPECT_EQ(bytes(f, f + 4), bytes({0x03, 0x42, 0, 0}));

    /* a failed record carries the status, once */
    vdrenn_fail(1, 1);
    // Index 2 of the acknowledge's payload is the record's status byte.
    EXPECT_EQ(mcu_transfer({0x03, 0x01})[2], 1);
    EXPECT_EQ(mcu_transfer({0x03, 0x01})[2], 0);
    vdrenn_clear();
    EXPECT_EQ(vdrenn_frame_count(), 0u);
}

TEST_F(VirtualRadios, SpidevFaultAfterSkipsTheFirstTransfers)
{
    volvex_attach();
    // Two transfers pass, one is cut short by a byte, and the next is whole again: 3, 3, 2, 3.
    vboard_spidev_fault_after(VBOARD_SPIDEV_SHORT, 2, 1);
    const uint8_t tx[3] = {0x01, 0x80, 0x01};
    spi_ioc_transfer k{};
    k.tx_buf = reinterpret_cast<uintptr_t>(tx);
    k.len = 3;
    EXPECT_EQ(ioctl(spi, SPI_IOC_MESSAGE(1), &k), 3);
    EXPECT_EQ(ioctl(spi, SPI_IOC_MESSAGE(1), &k), 3);
    EXPECT_EQ(ioctl(spi, SPI_IOC_MESSAGE(1), &k), 2);
    EXPECT_EQ(ioctl(spi, SPI_IOC_MESSAGE(1), &k), 3);
    vboard_spi_transfer t{};
    ASSERT_EQ(vboard_spi_get(0, &t), 0);
    // No rx buffer was set in the request, and the board's record of the transfer says so.
    EXPECT_EQ(t.rx_given, 0);
}

} // namespace
