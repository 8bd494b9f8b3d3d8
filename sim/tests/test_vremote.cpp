/*
 * The board's nodes reached from another process: a child process holds the
 * board (its concentrator spidev node, and an I2C EEPROM model declared with
 * vdev_declare as any later model would be) and serves them; this process
 * attaches and talks to the nodes with plain open/ioctl, as a program under
 * `melvo-sim run` does.
 */
#include "vboard.h"
#include "vdev_ioctl.h"
#include "vdev.h"
#include "vremote.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/* An EEPROM at address 0x50: a write sets the address pointer (first byte)
 * and stores the rest; a read returns bytes from the pointer on. */
struct eeprom {
    long slave = -1;
    uint8_t pointer = 0;
    uint8_t mem[256] = {};
};

int eeprom_ioctl(void *ctx, const char *, unsigned long request, void *arg)
{
    auto &e = *static_cast<eeprom *>(ctx);
    switch (request) {
    case I2C_SLAVE:
        e.slave = reinterpret_cast<long>(arg);
        return 0;
    case I2C_FUNCS:
        *static_cast<unsigned long *>(arg) = I2C_FUNC_I2C | I2C_FUNC_SMBUS_BYTE_DATA;
        return 0;
    case I2C_RDWR: {
        auto *rdwr = static_cast<i2c_rdwr_ioctl_data *>(arg);
        for (uint32_t i = 0; i < rdwr->nmsgs; i++) {
            i2c_msg &m = rdwr->msgs[i];
            if (m.addr != 0x50) {
                errno = ENXIO; /* nobody acknowledges the address */
                return -1;
            }
            for (uint16_t k = 0; k < m.len; k++) {
                if ((m.flags & I2C_M_RD) != 0)
                    m.buf[k] = e.mem[e.pointer++];
                else if (k == 0)
                    e.pointer = m.buf[0];
                else
                    e.mem[e.pointer++] = m.buf[k];
            }
        }
        return static_cast<int>(rdwr->nmsgs);
    }
    case I2C_SMBUS: {
        auto *s = static_cast<i2c_smbus_ioctl_data *>(arg);
        if (e.slave != 0x50 || s->size != I2C_SMBUS_BYTE_DATA || s->data == nullptr) {
            errno = ENXIO;
            return -1;
        }
        if (s->read_write == I2C_SMBUS_READ)
            s->data->byte = e.mem[s->command];
        else
            e.mem[s->command] = s->data->byte;
        return 0;
    }
    default:
        errno = ENOTTY;
        return -1;
    }
}

const vdev_ops eeprom_ops = {eeprom_ioctl};

class RemoteBoard : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vremote.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        socket_path = dir + "/board";
        int ready[2], hold[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(hold), 0);
        board = fork();
        ASSERT_GE(board, 0);
        if (board == 0) {
            close(ready[0]);
            close(hold[1]);
            _exit(serve_board(ready[1], hold[0]));
        }
        close(ready[1]);
        close(hold[0]);
        hold_fd = hold[1];
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1) << "the board process did not come up";
        close(ready[0]);
        ASSERT_EQ(vremote_attach(socket_path.c_str()), 0) << strerror(errno);
    }

    /* The board process: serves until the test closes its end of `hold`. */
    int serve_board(int ready, int hold) const
    {
        vboard_config cfg;
        vboard_config_default(&cfg);
        cfg.tty_link = "/dev/ttyACM0";
        cfg.spi_path = "/dev/spidev0.0";
        static eeprom e;
        if (vboard_start(&cfg) != 0 || vdev_declare("/dev/i2c-1", &eeprom_ops, &e) != 0 ||
            vremote_serve(socket_path.c_str()) != 0)
            return 1;
        char c = 1;
        if (write(ready, &c, 1) != 1)
            return 1;
        while (read(hold, &c, 1) > 0) {
        }
        vremote_serve_stop();
        vboard_stop();
        return 0;
    }

    int stop_board()
    {
        if (hold_fd >= 0)
            close(hold_fd);
        hold_fd = -1;
        if (board > 0 && waitpid(board, &board_status, 0) != board)
            board_status = -1;
        board = -1;
        return board_status;
    }

    void TearDown() override
    {
        for (int fd : fds)
            close(fd);
        EXPECT_EQ(stop_board(), 0);
        rmdir(dir.c_str());
    }

    int open_node(const char *path)
    {
        int fd = open(path, O_RDWR);
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }

    std::string dir, socket_path;
    pid_t board = -1;
    int board_status = -1;
    int hold_fd = -1;
    std::vector<int> fds;
};

/* A write frame then a read frame in one SPI_IOC_MESSAGE(2), the chip
 * select raised between them: the register file lives in the board
 * process, and the rx bytes come back. */
int spi_write_read(int fd, uint16_t address, const uint8_t *data, uint8_t *back, size_t n)
{
    uint8_t wtx[16] = {0, static_cast<uint8_t>(0x80 | (address >> 8)), static_cast<uint8_t>(address)};
    uint8_t rtx[16] = {0, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    uint8_t rrx[16] = {};
    memcpy(wtx + 3, data, n);
    spi_ioc_transfer x[2] = {};
    x[0].tx_buf = reinterpret_cast<uintptr_t>(wtx);
    x[0].len = static_cast<uint32_t>(3 + n);
    x[0].cs_change = 1;
    x[1].tx_buf = reinterpret_cast<uintptr_t>(rtx);
    x[1].rx_buf = reinterpret_cast<uintptr_t>(rrx);
    x[1].len = static_cast<uint32_t>(4 + n);
    int rc = ioctl(fd, SPI_IOC_MESSAGE(2), x);
    memcpy(back, rrx + 4, n);
    return rc;
}

TEST_F(RemoteBoard, SpidevTransfersAndSettingsReachTheBoardProcess)
{
    int fd = open_node("/dev/spidev0.0");
    ASSERT_GE(fd, 0);
    const uint8_t data[3] = {0xAB, 0xCD, 0xEF};
    uint8_t back[3] = {};
    EXPECT_EQ(spi_write_read(fd, 0x1234, data, back, 3), 6 + 7);
    EXPECT_EQ(memcmp(back, data, 3), 0);

    /* Settings go in and come back by their size and direction. */
    uint32_t speed = 2000000, got_speed = 0;
    uint8_t mode = SPI_MODE_3, got_mode = 0;
    EXPECT_EQ(ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed), 0);
    EXPECT_EQ(ioctl(fd, SPI_IOC_WR_MODE, &mode), 0);
    EXPECT_EQ(ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &got_speed), 0);
    EXPECT_EQ(ioctl(fd, SPI_IOC_RD_MODE, &got_mode), 0);
    EXPECT_EQ(got_speed, 2000000u);
    EXPECT_EQ(got_mode, SPI_MODE_3);

    /* A transfer without tx buffer clocks out zeros; one without rx keeps none. */
    uint8_t rx[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    spi_ioc_transfer t{};
    t.rx_buf = reinterpret_cast<uintptr_t>(rx);
    t.len = 4;
    EXPECT_EQ(ioctl(fd, SPI_IOC_MESSAGE(1), &t), 4);
    EXPECT_EQ(rx[0], 0);

    /* The board's own refusals travel back with their errno. */
    errno = 0;
    EXPECT_EQ(ioctl(fd, _IOR(SPI_IOC_MAGIC, 99, uint32_t), &speed), -1);
    EXPECT_EQ(errno, ENOTTY);
    std::vector<uint8_t> big(5000);
    t = spi_ioc_transfer{};
    t.tx_buf = reinterpret_cast<uintptr_t>(big.data());
    t.len = 5000;
    errno = 0;
    EXPECT_EQ(ioctl(fd, SPI_IOC_MESSAGE(1), &t), -1);
    EXPECT_EQ(errno, EMSGSIZE);
}

TEST_F(RemoteBoard, I2cModelIsReachedWithoutCodeOfItsOwn)
{
    int fd = open_node("/dev/i2c-1");
    ASSERT_GE(fd, 0);
    unsigned long funcs = 0;
    EXPECT_EQ(ioctl(fd, I2C_FUNCS, &funcs), 0);
    EXPECT_EQ(funcs, static_cast<unsigned long>(I2C_FUNC_I2C | I2C_FUNC_SMBUS_BYTE_DATA));
    EXPECT_EQ(ioctl(fd, I2C_SLAVE, 0x50), 0);

    /* Write three bytes at 0x10, then read them back: write-then-read. */
    uint8_t wr[4] = {0x10, 0x11, 0x22, 0x33};
    uint8_t reg = 0x10, rd[3] = {};
    i2c_msg w{0x50, 0, sizeof wr, wr};
    i2c_rdwr_ioctl_data one{&w, 1};
    EXPECT_EQ(ioctl(fd, I2C_RDWR, &one), 1);
    i2c_msg msgs[2] = {{0x50, 0, 1, &reg}, {0x50, I2C_M_RD, sizeof rd, rd}};
    i2c_rdwr_ioctl_data two{msgs, 2};
    EXPECT_EQ(ioctl(fd, I2C_RDWR, &two), 2);
    EXPECT_EQ(rd[0], 0x11);
    EXPECT_EQ(rd[1], 0x22);
    EXPECT_EQ(rd[2], 0x33);

    i2c_smbus_data byte{};
    i2c_smbus_ioctl_data sm{I2C_SMBUS_READ, 0x12, I2C_SMBUS_BYTE_DATA, &byte};
    EXPECT_EQ(ioctl(fd, I2C_SMBUS, &sm), 0);
    EXPECT_EQ(byte.byte, 0x33);

    /* An address nobody answers. */
    msgs[0].addr = 0x51;
    errno = 0;
    EXPECT_EQ(ioctl(fd, I2C_RDWR, &two), -1);
    EXPECT_EQ(errno, ENXIO);
}

TEST_F(RemoteBoard, AttachedNodesStatAsCharacterDevices)
{
    struct stat st {};
    ASSERT_EQ(stat("/dev/i2c-1", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(major(st.st_rdev), 89u);
    EXPECT_EQ(minor(st.st_rdev), 1u);
    ASSERT_EQ(stat("/dev/spidev0.0", &st), 0);
    EXPECT_EQ(major(st.st_rdev), 153u);
    EXPECT_EQ(access("/dev/spidev0.0", R_OK | W_OK), 0);
    /* The tty is the board process's pty. */
    ASSERT_EQ(stat("/dev/ttyACM0", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(stat("/dev/spidev0.1", &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(access("/dev/i2c-2", F_OK), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(RemoteBoard, ForkedChildHasAConnectionOfItsOwn)
{
    int fd = open_node("/dev/spidev0.0");
    ASSERT_GE(fd, 0);
    const uint8_t a[1] = {0x5A}, b[1] = {0xA5};
    uint8_t back[1] = {};
    ASSERT_EQ(spi_write_read(fd, 0x0100, a, back, 1), 9);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        /* The parent's register is there, and this child's write stays. */
        uint8_t seen[1] = {};
        int ok = spi_write_read(fd, 0x0200, b, seen, 1) == 9 && seen[0] == 0xA5;
        uint8_t zero[1] = {0x5A};
        ok = ok && spi_write_read(fd, 0x0100, zero, seen, 1) == 9 && seen[0] == 0x5A;
        _exit(ok ? 0 : 1);
    }
    /* Meanwhile the parent keeps talking on its own connection. */
    for (int i = 0; i < 50; i++) {
        ASSERT_EQ(spi_write_read(fd, 0x0300, a, back, 1), 9);
        ASSERT_EQ(back[0], 0x5A);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    uint8_t written_by_child[1] = {};
    uint8_t same[1] = {0xA5};
    EXPECT_EQ(spi_write_read(fd, 0x0200, same, written_by_child, 1), 9);
    EXPECT_EQ(written_by_child[0], 0xA5);
}

TEST_F(RemoteBoard, ProgramThatClosesEveryDescriptorKeepsItsOwnFiles)
{
    int fd = open_node("/dev/spidev0.0");
    ASSERT_GE(fd, 0);
    const uint8_t a[1] = {0x42};
    uint8_t back[1] = {};
    ASSERT_EQ(spi_write_read(fd, 0x0400, a, back, 1), 9);
    /* As a daemon does: every descriptor above the standard ones goes, and
     * the program opens files of its own. */
    for (int i = 3; i < 1024; i++)
        if (i != fd && i != hold_fd)
            close(i);
    int mine[4];
    for (int &m : mine)
        ASSERT_GE(m = open("/dev/null", O_RDONLY), 0);
    EXPECT_EQ(spi_write_read(fd, 0x0400, a, back, 1), 9);
    EXPECT_EQ(back[0], 0x42);
    for (int m : mine) {
        EXPECT_NE(fcntl(m, F_GETFD), -1) << "descriptor " << m << " was taken";
        close(m);
    }
}

TEST_F(RemoteBoard, BoardProcessGoneFailsEachTransferWithoutHanging)
{
    int fd = open_node("/dev/spidev0.0");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(stop_board(), 0);
    uint8_t data[1] = {1}, back[1] = {};
    for (int i = 0; i < 2; i++) {
        errno = 0;
        EXPECT_EQ(spi_write_read(fd, 0x10, data, back, 1), -1);
        EXPECT_EQ(errno, ENODEV);
    }
    errno = 0;
    EXPECT_EQ(vremote_attach(socket_path.c_str()), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

/* The program and the board held to one CPU, as on a single-core gateway
 * host or under `taskset -c 0`: neither side may look for the other's
 * message by spinning, and each must still get every answer, in order. */
class RemoteBoardOnOneCpu : public RemoteBoard {
protected:
    void SetUp() override
    {
        CPU_ZERO(&saved);
        ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
        cpu_set_t one;
        CPU_ZERO(&one);
        int cpu = sched_getcpu();
        CPU_SET(cpu >= 0 ? cpu : 0, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0) << strerror(errno);
        /* The board process is forked here and keeps the one CPU. */
        RemoteBoard::SetUp();
    }
    void TearDown() override
    {
        RemoteBoard::TearDown();
        sched_setaffinity(0, sizeof saved, &saved);
    }
    cpu_set_t saved;
};

TEST_F(RemoteBoardOnOneCpu, EveryTransferIsAnsweredInOrder)
{
    int fd = open_node("/dev/spidev0.0");
    ASSERT_GE(fd, 0);
    for (unsigned i = 0; i < 300; i++) {
        const uint8_t data[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(~i)};
        uint8_t back[2] = {};
        auto address = static_cast<uint16_t>(0x1000 + 2 * i);
        ASSERT_EQ(spi_write_read(fd, address, data, back, 2), 5 + 6) << "transfer " << i;
        ASSERT_EQ(memcmp(back, data, 2), 0) << "transfer " << i;
    }
}

/* The one description of each ioctl that the forwarding, its serving side
 * and the traces carry an argument by. */
TEST(IoctlDescriptions, EachRequestHasOneShapeAndName)
{
    using vdev_ioctl::shape;
    const struct {
        unsigned long request;
        shape how;
        const char *name;
    } cases[] = {
        {SPI_IOC_MESSAGE(1), shape::spi, "SPI_IOC_MESSAGE(1)"},
        {SPI_IOC_MESSAGE(3), shape::spi, "SPI_IOC_MESSAGE(3)"},
        /* a size that is no whole number of transfers: a plain buffer, which
         * the node refuses */
        {_IOW(SPI_IOC_MAGIC, 0, char[sizeof(spi_ioc_transfer) + 1]), shape::buffer, ""},
        {SPI_IOC_WR_MAX_SPEED_HZ, shape::buffer, "SPI_IOC_WR_MAX_SPEED_HZ"},
        {SPI_IOC_RD_MODE32, shape::buffer, "SPI_IOC_RD_MODE32"},
        {I2C_SLAVE, shape::value, "I2C_SLAVE"},
        {I2C_PEC, shape::value, "I2C_PEC"},
        {I2C_FUNCS, shape::ulong_out, "I2C_FUNCS"},
        {I2C_RDWR, shape::i2c_rdwr, "I2C_RDWR"},
        {I2C_SMBUS, shape::i2c_smbus, "I2C_SMBUS"},
        {_IOR('x', 7, uint32_t), shape::buffer, ""},
        {0x1234, shape::value, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vdev_ioctl::shape_of(c.request), c.how) << std::hex << c.request;
        EXPECT_EQ(vdev_ioctl::name_of(c.request), c.name) << std::hex << c.request;
    }
    /* Which way an SMBus request's data block travels, as i2c-dev copies it. */
    const struct {
        uint8_t read_write;
        uint32_t size;
        bool in, out;
    } smbus[] = {
        {I2C_SMBUS_WRITE, I2C_SMBUS_QUICK, false, false},
        {I2C_SMBUS_WRITE, I2C_SMBUS_BYTE, false, false},
        {I2C_SMBUS_READ, I2C_SMBUS_BYTE, false, true},
        {I2C_SMBUS_WRITE, I2C_SMBUS_WORD_DATA, true, false},
        {I2C_SMBUS_READ, I2C_SMBUS_WORD_DATA, false, true},
        {I2C_SMBUS_WRITE, I2C_SMBUS_PROC_CALL, true, true},
        {I2C_SMBUS_READ, I2C_SMBUS_I2C_BLOCK_DATA, true, true},
        {I2C_SMBUS_WRITE, I2C_SMBUS_BLOCK_PROC_CALL, true, true},
    };
    for (const auto &c : smbus) {
        i2c_smbus_ioctl_data s{c.read_write, 0, c.size, nullptr};
        EXPECT_EQ(vdev_ioctl::smbus_data_in(s), c.in) << "size " << c.size;
        EXPECT_EQ(vdev_ioctl::smbus_data_out(s), c.out) << "size " << c.size;
    }
}

} // namespace
