/*
 * Self-test of the virtual board, spoken to in raw bytes with no library in
 * between: what the board answers on its pty and its spidev node is what the
 * library's tests rely on.
 */
#include "vboard.h"
#include "vdev.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Fixture for one board and one raw descriptor on its tty. SetUp only fills cfg, so a test can
// still change the temperature or the pending bytes before it calls start(); after that the board
// is running. Tests that stop the board themselves are followed by a second vboard_stop in
// TearDown.
class VirtualBoard : public ::testing::Test {
protected:
    void SetUp() override
    {
        vboard_config_default(&cfg);
        cfg.tty_link = "/dev/ttyACM0";
        cfg.spi_path = "/dev/spidev0.0";
    }
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
        vboard_stop();
    }
    void start()
    {
        ASSERT_EQ(vboard_start(&cfg), 0);
        // O_NOCTTY keeps the board's tty from becoming the test process's controlling terminal.
        fd = open("/dev/ttyACM0", O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        termios tio{};
        ASSERT_EQ(tcgetattr(fd, &tio), 0);
        // Raw mode stops the line discipline from echoing, translating or holding back bytes until
        // a newline. VMIN and VTIME come after it because cfmakeraw sets them itself; with both 0,
        // read returns at once and the waiting is left to poll in receive.
        cfmakeraw(&tio);
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
    }
    /* Reads until `want` bytes or 500 ms of silence. */
    bytes receive(size_t want)
    {
        // Each read takes up to 256 bytes, so the result can be longer than want; comparing whole
        // vectors then also catches surplus bytes. The 500 ms apply to each wait, not to the sum,
        // and a short or empty result means silence or a hang-up.
        bytes got;
        while (got.size() < want) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 500) <= 0)
                break;
            uint8_t buf[256];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
    bytes exchange(const bytes &req, size_t want)
    {
        // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions
        // returning void.
        EXPECT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
        return receive(want);
    }
    vboard_config cfg{};
    int fd = -1;
};

TEST_F(VirtualBoard, AnswersPingWithIdentityAndLogsTheRequest)
{
    start();
    bytes ack = exchange({0x07, 0x00, 0x00, 0x00}, 25);
    // A 4-byte header and 0x15 = 21 bytes of payload make the 25 asked for. The first byte repeats
    // the request's 0x07, and the fourth is the request type plus 0x40. The last 9 payload bytes
    // are the version text appended below.
    bytes want = {0x07, 0x00, 0x15, 0x40, 0x4D, 0x45, 0x4C, 0x56, 0, 0, 0, 1, 0, 0, 0, 2};
    want.insert(want.end(), {'V', '0', '0', '.', '0', '2', '.', '0', '6'});
    EXPECT_EQ(ack, want);
    ASSERT_EQ(vboard_request_count(), 1u);
    uint8_t req[8];
    EXPECT_EQ(vboard_request(0, req, sizeof req), 4u);
    EXPECT_EQ(bytes(req, req + 4), bytes({0x07, 0x00, 0x00, 0x00}));
}

TEST_F(VirtualBoard, StatusCarriesTheConfiguredTemperature)
{
    cfg.temperature_centi = -2500;
    start();
    bytes ack = exchange({0x01, 0x00, 0x00, 0x01}, 10);
    ASSERT_EQ(ack.size(), 10u);
    EXPECT_EQ(ack[3], 0x41);
    // The temperature is the last two bytes, high byte first, in two's complement: -2500 is 65536
    // - 2500 = 63036 = 0xF63C.
    EXPECT_EQ(ack[8], 0xF6);
    EXPECT_EQ(ack[9], 0x3C);
}

TEST_F(VirtualBoard, GpioWritesAreRecorded)
{
    start();
    // The payload is port 0, pin 8, value 1, matching the three fields checked below. The ack
    // carries a single payload byte, 0.
    EXPECT_EQ(exchange({0x02, 0x00, 0x03, 0x04, 0x00, 0x08, 0x01}, 5), bytes({0x02, 0x00, 0x01, 0x44, 0x00}));
    ASSERT_EQ(vboard_gpio_count(), 1u);
    vboard_gpio_write g{};
    ASSERT_EQ(vboard_gpio_get(0, &g), 0);
    EXPECT_EQ(g.port, 0);
    EXPECT_EQ(g.pin, 8);
    EXPECT_EQ(g.value, 1);
}

TEST_F(VirtualBoard, MultipleSpiWritesReadsAndModifiesTheRegisterFile)
{
    start();
    // Starting from all ones makes both halves of the later modify visible: bits outside the mask
    // must survive and a masked bit must be cleared.
    vboard_reg_set(0x1234, 0xFF);
    /* write 0x3C 0x3D at 0x5A12, read both back, rmw 0x1234 mask 0x18 bits 0x10 */
    bytes req = {0x00, 0x00, 0x00, 0x06,
                 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0xDA, 0x12, 0x3C, 0x3D,
                 0x00, 0x01, 0x00, 0x00, 0x06, 0x00, 0x5A, 0x12, 0x00, 0x00, 0x00,
                 0x01, 0x02, 0x12, 0x34, 0x18, 0x10};
    // The records take 10 + 11 + 6 = 27 bytes, so the length byte becomes 0x1B. The ack's length
    // is 0x1A because the read-modify-write record is answered with 5 bytes instead of 6.
    req[2] = static_cast<uint8_t>(req.size() - 4);
    bytes ack = exchange(req, 4 + 10 + 11 + 5);
    // Within the read record, 0x06 counts the mux byte, two address bytes, one dummy byte and two
    // data bytes, so 0x3C 0x3D arrive only at its end. The write address went out as 0xDA12, which
    // is 0x5A12 with the top bit set.
    bytes want = {0x00, 0x00, 0x1A, 0x46,
                  0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00,
                  0x00, 0x01, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x3C, 0x3D,
                  0x01, 0x02, 0x00, 0x00, 0x00};
    EXPECT_EQ(ack, want);
    EXPECT_EQ(vboard_reg_get(0x5A12), 0x3C);
    EXPECT_EQ(vboard_reg_get(0x5A13), 0x3D);
    // (0xFF & ~0x18) | 0x10 = 0xE7 | 0x10 = 0xF7.
    EXPECT_EQ(vboard_reg_get(0x1234), 0xF7);
}

TEST_F(VirtualBoard, FaultsShapeTheAnswer)
{
    start();
    // The last argument packs the record index above the status: (1 << 8) | 3 gives record 1
    // status 3. The 0x06 picks the request type the fault applies to; the faults below that pass
    // -1 strike requests of different types.
    vboard_fault(VBOARD_FAULT_SPI_STATUS, 0x06, 0, 1, (1u << 8) | 3);
    bytes req = {0x00, 0x00, 0x12, 0x06, 0x05, 0x01, 0x00, 0x00, 0x04, 0x00, 0x80, 0x00, 0x11,
                 0x06, 0x01, 0x00, 0x00, 0x04, 0x00, 0x80, 0x01, 0x22};
    bytes ack = exchange(req, 22);
    ASSERT_EQ(ack.size(), 22u);
    EXPECT_EQ(ack[4 + 2], 0);       /* first record fine */
    // Each record is 5 + 4 = 9 bytes long, so the second begins at 4 + 9 = 13 and its status is
    // the third byte of it.
    EXPECT_EQ(ack[4 + 9 + 2], 3);   /* second one timed out */
    EXPECT_EQ(vboard_reg_get(0x0001), 0); /* and was not applied */

    vboard_fault(VBOARD_FAULT_SILENT, 0x00, 0, 1, 0);
    // An empty result takes receive's full 500 ms of silence. The same request is sent again to
    // show that the fault was used up.
    EXPECT_TRUE(exchange({0x00, 0x00, 0x00, 0x00}, 25).empty());
    EXPECT_EQ(exchange({0x00, 0x00, 0x00, 0x00}, 25).size(), 25u); /* only once */

    vboard_fault(VBOARD_FAULT_ACK_TYPE, -1, 0, 1, 0x47);
    EXPECT_EQ(exchange({0x00, 0x00, 0x00, 0x02}, 4), bytes({0x00, 0x00, 0x00, 0x47}));

    vboard_fault(VBOARD_FAULT_OVERSIZE, -1, 0, 1, 1);
    bytes big = exchange({0x00, 0x00, 0x00, 0x00}, 26);
    ASSERT_EQ(big.size(), 26u);
    // One byte more than the usual payload of 21, and the length byte counts it, so the frame is
    // longer but still consistent.
    EXPECT_EQ(big[2], 22);

    vboard_fault(VBOARD_FAULT_PIECES, -1, 0, 1, 3);
    // receive joins the pieces again, so only the total length is checked here, not where the
    // answer was split.
    EXPECT_EQ(exchange({0x00, 0x00, 0x00, 0x00}, 25).size(), 25u);
}

TEST_F(VirtualBoard, AFifthFaultIsRefusedAndTheFourAreKept)
{
    start();
    // The four faults differ only in the ack type they give, 0x40 to 0x43, so the type in an
    // answer tells which of them was used.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(vboard_fault(VBOARD_FAULT_ACK_TYPE, -1, 0, 1, 0x40 + i), 0);
    EXPECT_EQ(vboard_fault(VBOARD_FAULT_SILENT, -1, 0, 1, 0), -1);
    /* the first fault answers; the refused one never does */
    const bytes ping = exchange({0x00, 0x00, 0x00, 0x00}, 25);
    ASSERT_EQ(ping.size(), 25u) << "not silent";
    EXPECT_EQ(ping[3], 0x40);
    EXPECT_EQ(vboard_fault(VBOARD_FAULT_SILENT, -1, 0, 1, 0), 0) << "a spent fault's slot is free again";
}

TEST_F(VirtualBoard, PendingBytesWaitInThePortBeforeTheFirstRequest)
{
    const uint8_t junk[] = {0xAB, 0x42, 0x5A};
    // The pending bytes are part of the configuration, so they must be in cfg before start().
    memcpy(cfg.pending, junk, sizeof junk);
    cfg.pending_len = sizeof junk;
    start();
    EXPECT_EQ(receive(3), bytes(junk, junk + 3));
}

TEST_F(VirtualBoard, HangUpEndsTheTty)
{
    start();
    // The value 2 is the number of answer bytes let through before the line drops, as the two
    // zeros below show.
    vboard_fault(VBOARD_FAULT_HANGUP, -1, 0, 1, 2);
    EXPECT_EQ(write(fd, "\0\0\0\0", 4), 4);
    bytes got = receive(25);
    EXPECT_EQ(got, bytes({0x00, 0x00}));
    uint8_t b;
    // After a hang-up read may report end of file (0) or an error (-1); both are accepted.
    EXPECT_LE(read(fd, &b, 1), 0);
}

TEST_F(VirtualBoard, SpidevNodeAnswersTheSameRegisterFile)
{
    start();
    int spi = open("/dev/spidev0.0", O_RDWR);
    ASSERT_GE(spi, 0);
    // bits starts at 0 so that the 8 checked below can only come from the node.
    uint8_t mode = 3, bits = 0;
    uint32_t speed = 2000000;
    EXPECT_EQ(ioctl(spi, SPI_IOC_WR_MODE, &mode), 0);
    EXPECT_EQ(ioctl(spi, SPI_IOC_WR_MAX_SPEED_HZ, &speed), 0);
    EXPECT_EQ(ioctl(spi, SPI_IOC_RD_BITS_PER_WORD, &bits), 0);
    EXPECT_EQ(bits, 8);

    uint8_t wr[] = {0x00, 0x80 | 0x10, 0x20, 0xA5};
    spi_ioc_transfer t{};
    t.tx_buf = reinterpret_cast<uintptr_t>(wr);
    t.len = sizeof wr;
    // A message ioctl returns the sum of its transfer lengths, here 4. rx_buf is still 0, so what
    // the device clocks back is dropped.
    EXPECT_EQ(ioctl(spi, SPI_IOC_MESSAGE(1), &t), 4);
    EXPECT_EQ(vboard_reg_get(0x1020), 0xA5);

    // Two address bytes without the write bit, then one dummy byte: the register's value comes in
    // the fifth byte, rx[4].
    uint8_t rd[] = {0x00, 0x10, 0x20, 0x00, 0x00}, rx[5] = {};
    t.tx_buf = reinterpret_cast<uintptr_t>(rd);
    t.rx_buf = reinterpret_cast<uintptr_t>(rx);
    t.len = sizeof rd;
    EXPECT_EQ(ioctl(spi, SPI_IOC_MESSAGE(1), &t), 5);
    EXPECT_EQ(rx[4], 0xA5);

    // Only the two messages count as transfers; the mode, speed and word size requests before them
    // do not.
    ASSERT_EQ(vboard_spi_count(), 2u);
    vboard_spi_transfer rec{};
    ASSERT_EQ(vboard_spi_get(0, &rec), 0);
    EXPECT_STREQ(rec.path, "/dev/spidev0.0");
    EXPECT_EQ(rec.len, 4u);
    EXPECT_EQ(bytes(rec.tx, rec.tx + 4), bytes(wr, wr + 4));
    EXPECT_EQ(vboard_spi_settings("/dev/spidev0.0", &mode, &bits, &speed), 0);
    EXPECT_EQ(mode, 3);
    EXPECT_EQ(speed, 2000000u);

    vboard_spidev_fault(VBOARD_SPIDEV_EIO, 1);
    EXPECT_EQ(ioctl(spi, SPI_IOC_MESSAGE(1), &t), -1);
    EXPECT_EQ(errno, EIO);
    vboard_spidev_fault(VBOARD_SPIDEV_SHORT, 1);
    // The short transfer reports 4 of 5 bytes, and the next call gives 5 again since the fault was
    // set for one use.
    EXPECT_EQ(ioctl(spi, SPI_IOC_MESSAGE(1), &t), 4);
    EXPECT_EQ(ioctl(spi, SPI_IOC_MESSAGE(1), &t), 5);
    EXPECT_EQ(close(spi), 0);
}

/* A device that keeps each frame it was given and answers every byte
 * plus one. */
std::vector<bytes> frames_seen;
// Adding one makes the answer depend on the byte sent: a clocked zero comes back as 1, which a
// buffer left at 0 or 0xEE cannot be mistaken for. frames_seen outlives a test, so users clear it
// first.
int keep_frame(void *, const uint8_t *tx, uint8_t *rx, size_t len)
{
    frames_seen.emplace_back(tx, tx + len);
    for (size_t i = 0; i < len; i++)
        rx[i] = static_cast<uint8_t>(tx[i] + 1);
    return 0;
}

struct piece {
    bytes tx; /* empty with len: no tx buffer, zeros clocked out */
    uint32_t len;
    // Nonzero raises the select after this transfer, so a following transfer starts a new frame.
    uint8_t cs_change;
};

TEST_F(VirtualBoard, TransfersOfAMessageAreJoinedIntoChipSelectFrames)
{
    start();
    ASSERT_EQ(vboard_declare_spidev("/dev/spidev1.0", keep_frame, nullptr), 0);
    int spi = open("/dev/spidev1.0", O_RDWR);
    ASSERT_GE(spi, 0);
    // pieces is what the program submits and frames is what the device must be handed. The number
    // of frames depends on cs_change alone, not on the number of transfers.
    const struct {
        const char *what;
        std::vector<piece> pieces;
        std::vector<bytes> frames;
    } cases[] = {
        {"header and data, select held", {{{1, 2, 3}, 3, 0}, {{4, 5}, 2, 0}}, {{1, 2, 3, 4, 5}}},
        {"cs_change ends the first frame", {{{1, 2, 3}, 3, 1}, {{4, 5}, 2, 0}}, {{1, 2, 3}, {4, 5}}},
        {"three transfers, two frames", {{{1}, 1, 0}, {{2}, 1, 1}, {{3}, 1, 0}}, {{1, 2}, {3}}},
        {"cs_change on the last transfer", {{{7, 8}, 2, 0}, {{9}, 1, 1}}, {{7, 8, 9}}},
        {"no tx buffer clocks zeros", {{{6}, 1, 0}, {{}, 2, 0}}, {{6, 0, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        frames_seen.clear();
        std::vector<spi_ioc_transfer> x(c.pieces.size());
        std::vector<bytes> rx(c.pieces.size());
        uint32_t total = 0;
        for (size_t i = 0; i < x.size(); i++) {
            // 0xEE is no expected answer in the table, so a byte the layer failed to fill in shows
            // up.
            rx[i].assign(c.pieces[i].len, 0xEE);
            x[i].tx_buf = c.pieces[i].tx.empty() ? 0 : reinterpret_cast<uintptr_t>(c.pieces[i].tx.data());
            x[i].rx_buf = reinterpret_cast<uintptr_t>(rx[i].data());
            x[i].len = c.pieces[i].len;
            x[i].cs_change = c.pieces[i].cs_change;
            x[i].delay_usecs = 10;
            // Delay and speed are set, with a different speed for each transfer, to show that they
            // do not split a frame.
            x[i].speed_hz = 1000000 * static_cast<uint32_t>(i + 1);
            total += c.pieces[i].len;
        }
        EXPECT_EQ(ioctl(spi, SPI_IOC_MESSAGE(x.size()), x.data()), static_cast<int>(total));
        EXPECT_EQ(frames_seen, c.frames);
        for (size_t i = 0; i < x.size(); i++) {
            // The default of 1 is the answer to a clocked zero, which covers the piece without a
            // tx buffer; the loop then replaces it wherever bytes were sent.
            bytes want(c.pieces[i].len, 1);
            for (size_t j = 0; j < c.pieces[i].tx.size(); j++)
                want[j] = static_cast<uint8_t>(c.pieces[i].tx[j] + 1);
            EXPECT_EQ(rx[i], want) << "transfer " << i;
        }
    }
    EXPECT_EQ(close(spi), 0);

    /* The concentrator's register frames, header and data apart. */
    spi = open("/dev/spidev0.0", O_RDWR);
    ASSERT_GE(spi, 0);
    uint8_t whead[] = {0x00, 0x80 | 0x01, 0x40}, wdata[] = {0x11, 0x22};
    // The fourth byte is the dummy byte of a read. With it in the header transfer, the data
    // transfer holds the two register values and nothing else.
    uint8_t rhead[] = {0x00, 0x01, 0x40, 0x00}, rdata[2] = {};
    spi_ioc_transfer w[2] = {}, r[2] = {};
    w[0].tx_buf = reinterpret_cast<uintptr_t>(whead);
    w[0].len = sizeof whead;
    w[1].tx_buf = reinterpret_cast<uintptr_t>(wdata);
    w[1].len = sizeof wdata;
    // 3 + 2 = 5 bytes in one frame. The second value lands at 0x0141 only if the select stays low
    // between the transfers and the address steps on.
    EXPECT_EQ(ioctl(spi, SPI_IOC_MESSAGE(2), w), 5);
    EXPECT_EQ(vboard_reg_get(0x0140), 0x11);
    EXPECT_EQ(vboard_reg_get(0x0141), 0x22);
    r[0].tx_buf = reinterpret_cast<uintptr_t>(rhead);
    r[0].len = sizeof rhead;
    r[1].rx_buf = reinterpret_cast<uintptr_t>(rdata);
    r[1].len = sizeof rdata;
    EXPECT_EQ(ioctl(spi, SPI_IOC_MESSAGE(2), r), 6);
    EXPECT_EQ(bytes(rdata, rdata + 2), (bytes{0x11, 0x22}));
    EXPECT_EQ(close(spi), 0);
}

TEST_F(VirtualBoard, ReadAndWriteOnASpidevNodeAreHalfDuplexTransfers)
{
    start();
    ASSERT_EQ(vboard_declare_spidev("/dev/spidev1.0", keep_frame, nullptr), 0);
    int spi = open("/dev/spidev0.0", O_RDWR);
    ASSERT_GE(spi, 0);
    const uint8_t wr[] = {0x00, 0x80 | 0x02, 0x00, 0x5A};
    EXPECT_EQ(write(spi, wr, sizeof wr), 4);
    EXPECT_EQ(vboard_reg_get(0x0200), 0x5A);
    EXPECT_EQ(close(spi), 0);

    spi = open("/dev/spidev1.0", O_RDWR);
    ASSERT_GE(spi, 0);
    frames_seen.clear();
    uint8_t back[3] = {};
    EXPECT_EQ(read(spi, back, sizeof back), 3);
    EXPECT_EQ(bytes(back, back + 3), (bytes{1, 1, 1})) << "a read clocks zeros out";
    EXPECT_EQ(frames_seen, (std::vector<bytes>{{0, 0, 0}}));
    // One byte above 4096, the usual buffer size of the Linux spidev driver.
    std::vector<uint8_t> big(4097);
    errno = 0;
    EXPECT_EQ(write(spi, big.data(), big.size()), -1);
    EXPECT_EQ(errno, EMSGSIZE) << "beyond the driver's buffer";
    EXPECT_EQ(close(spi), 0);
}

TEST_F(VirtualBoard, DeviceLayerPassesOtherPathsAndRefusesUndeclaredBoardDevices)
{
    start();
    // Names of board-like devices that were not declared must fail even on a host that has them,
    // so that a program under test cannot reach real hardware.
    for (const char *absent : {"/dev/spidev1.0", "/dev/i2c-1", "/dev/ttyACM1", "/dev/ttyAMA0"}) {
        errno = 0;
        EXPECT_EQ(open(absent, O_RDWR), -1) << absent;
        EXPECT_EQ(errno, ENOENT) << absent;
    }
    int null = open("/dev/null", O_RDWR);
    EXPECT_GE(null, 0);
    int arg = 0;
    errno = 0;
    // The raw syscall goes around the C library's ioctl, giving the kernel's own answer to compare
    // with. Its errno is saved at once, before a gtest macro can change it.
    const long kernel = syscall(SYS_ioctl, null, SPI_IOC_RD_MODE, &arg);
    const int kernel_errno = errno;
    EXPECT_EQ(kernel, -1);
    /* the kernel answers (or qemu-user, which answers no spidev request, in its place) */
    errno = 0;
    EXPECT_EQ(ioctl(null, SPI_IOC_RD_MODE, &arg), -1);
    EXPECT_EQ(errno, kernel_errno);
    EXPECT_TRUE(errno == ENOTTY || errno == ENOSYS) << errno;
    close(null);
    /* every spelling of open reaches the node */
    int a = openat(AT_FDCWD, "/dev/spidev0.0", O_RDWR);
    int b = open64("/dev/spidev0.0", O_RDWR);
    EXPECT_GE(a, 0);
    EXPECT_GE(b, 0);
    uint8_t mode = 0;
    EXPECT_EQ(ioctl(b, SPI_IOC_RD_MODE, &mode), 0);
    close(a);
    close(b);
    // The check after this needs a host without a spidev0.0 of its own.
    vboard_stop();
    /* with no board active, the board's paths are the system's again */
    errno = 0;
    int c = open("/dev/spidev0.0", O_RDWR);
    EXPECT_EQ(c, -1);
    EXPECT_EQ(errno, ENOENT);
}

/* A host that sends and never reads: the MCU's answers fill the port and
 * its writes wait, yet stopping the board ends them. */
TEST_F(VirtualBoard, StopsWhileTheHostHasStoppedReading)
{
    start();
    const int flags = fcntl(fd, F_GETFL);
    // Without O_NONBLOCK the test's own write would block once the port is full and vboard_stop
    // would never be reached.
    ASSERT_EQ(fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
    /* 40 reads of 4000 registers: 160 KB of answers, more than a pty holds */
    bytes req = {0x01, 0x0F, 0xA9, 0x06, 0x00, 0x01, 0x00, 0x0F, 0xA4, 0x00, 0x00, 0x00, 0x00};
    req.resize(4 + 4009, 0);
    size_t sent = 0;
    for (int i = 0; i < 40; i++) {
        size_t off = 0;
        // At most 20 tries with 1 ms sleeps, so a full port costs about 20 ms a request and the
        // whole loop about a second. A request may be left half sent.
        for (int spins = 0; off < req.size() && spins < 20; spins++) {
            ssize_t n = write(fd, req.data() + off, req.size() - off);
            if (n > 0)
                off += static_cast<size_t>(n);
            else
                usleep(1000);
        }
        sent += off;
    }
    ASSERT_GT(sent, 0u);
    const auto t0 = std::chrono::steady_clock::now();
    vboard_stop();
    // The cast drops fractions, so anything under 5 full seconds passes.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count(), 5);
}

} // namespace
