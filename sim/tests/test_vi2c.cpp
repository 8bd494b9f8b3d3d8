/*
 * Self-test of the virtual I2C buses and their peripherals, spoken to with
 * raw i2c-dev requests: what a node answers is what the library's I2C tests
 * rely on.
 */
#include "vad5338r.h"
#include "vboard.h"
#include "vdev.h"
#include "vi2c.h"
#include "vi2c_regs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
// Each test starts on this one node; the last one forgets it and lets a board declare /dev/i2c-3
// instead.
const char *const kBus = "/dev/i2c-1";

// Gives each test a newly declared bus with nothing attached and one descriptor on it. A test
// attaches the peripherals it needs, so an address it did not attach serves as the one where
// nobody answers.
class VirtualI2c : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The declaration has to come before the open: a path that no bus is declared for fails
        // with ENOENT.
        ASSERT_EQ(vi2c_declare_bus(kBus), 0);
        fd = open(kBus, O_RDWR);
        ASSERT_GE(fd, 0);
    }
    // Runs after a failed ASSERT too, so it can't rely on how far the test got. The descriptor
    // goes first, then the buses with their log, which lets the next test count messages and
    // transactions from 0.
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
        vi2c_forget_all();
        vboard_stop();
    }
    /* One I2C_RDWR request; returns its result and leaves errno. */
    int rdwr(std::vector<i2c_msg> msgs)
    {
        // The request only points at the messages, and they at the caller's buffers, so a read
        // lands directly in the caller's vector. On success the ioctl returns the number of
        // messages, 2 for a write followed by a read.
        i2c_rdwr_ioctl_data req{msgs.data(), static_cast<uint32_t>(msgs.size())};
        return ioctl(fd, I2C_RDWR, &req);
    }
    static i2c_msg wr(uint16_t addr, bytes &b)
    {
        // Only a pointer into the vector is kept: it must outlive the request and not be resized
        // in between.
        return i2c_msg{addr, 0, static_cast<uint16_t>(b.size()), b.data()};
    }
    static i2c_msg rd(uint16_t addr, bytes &b)
    {
        // The vector's size is the number of bytes asked for, so it is sized before the call:
        // back(2) reads two bytes.
        return i2c_msg{addr, I2C_M_RD, static_cast<uint16_t>(b.size()), b.data()};
    }
    static std::vector<vi2c_message> log()
    {
        // A snapshot of the log at this moment; take a new one after further requests or a
        // vi2c_clear_log().
        std::vector<vi2c_message> out(vi2c_message_count());
        for (size_t i = 0; i < out.size(); i++)
            vi2c_message_get(i, &out[i]);
        return out;
    }
    static bytes data_of(const vi2c_message &m)
    {
        // A message can be longer than the part of it the log holds, so the length is capped to
        // stay inside the array.
        return bytes(m.data, m.data + std::min<size_t>(m.len, VI2C_LOG_BYTES));
    }
    // -1 means nothing is open. A test that closes the descriptor itself puts -1 back, or TearDown
    // would close the same number twice.
    int fd = -1;
};

TEST_F(VirtualI2c, AnswersTheAdapterRequestsOfI2cDev)
{
    EXPECT_EQ(vi2c_bound_address(kBus), -1);
    EXPECT_EQ(ioctl(fd, I2C_SLAVE, 0x0CUL), 0);
    EXPECT_EQ(vi2c_bound_address(kBus), 0x0C);
    EXPECT_EQ(ioctl(fd, I2C_SLAVE_FORCE, 0x7FUL), 0);
    EXPECT_EQ(vi2c_bound_address(kBus), 0x7F);

    errno = 0;
    // 0x80 is the first value that no longer fits in 7 bits; 0x7F above is the last that does.
    EXPECT_EQ(ioctl(fd, I2C_SLAVE, 0x80UL), -1) << "no 10-bit addresses on this adapter";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(vi2c_bound_address(kBus), 0x7F) << "a refused binding keeps the last one";
    EXPECT_EQ(ioctl(fd, I2C_TENBIT, 1UL), -1);
    EXPECT_EQ(errno, EINVAL);

    unsigned long funcs = 0;
    ASSERT_EQ(ioctl(fd, I2C_FUNCS, &funcs), 0);
    // Compared for equality, so a capability added to or dropped from the adapter has to be
    // changed here as well.
    EXPECT_EQ(funcs, static_cast<unsigned long>(I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL | I2C_FUNC_SMBUS_READ_BLOCK_DATA |
                                                I2C_FUNC_SMBUS_BLOCK_PROC_CALL));
    errno = 0;
    EXPECT_EQ(ioctl(fd, 0x1234UL, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);

    /* the kernel's bounds on a request */
    bytes b(1);
    i2c_rdwr_ioctl_data empty{nullptr, 0};
    EXPECT_EQ(ioctl(fd, I2C_RDWR, &empty), -1);
    EXPECT_EQ(errno, EINVAL);
    // i2c-dev takes at most 42 messages in one request, so 43 is the first count refused. They can
    // all share one buffer, since nothing is transferred.
    std::vector<i2c_msg> many(43, wr(0x0C, b));
    EXPECT_EQ(rdwr(many), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(vi2c_message_count(), 0u) << "a refused request never reaches the bus";
    EXPECT_EQ(vi2c_transaction_count(), 0u);
}

TEST_F(VirtualI2c, RegisterPeripheralStoresAndReadsBackThroughItsPointer)
{
    ASSERT_EQ(vi2c_regs_attach(kBus, 0x48), 0);
    bytes w = {0x10, 0xA1, 0xA2, 0xA3};
    EXPECT_EQ(rdwr({wr(0x48, w)}), 1);
    // The first byte written sets the register pointer and the rest are stored from there: 0xA1 at
    // 0x10, 0xA2 at 0x11, 0xA3 at 0x12.
    EXPECT_EQ(vi2c_regs_get(kBus, 0x48, 0x10), 0xA1);
    EXPECT_EQ(vi2c_regs_get(kBus, 0x48, 0x12), 0xA3);

    bytes ptr = {0x11}, back(2, 0);
    EXPECT_EQ(rdwr({wr(0x48, ptr), rd(0x48, back)}), 2);
    EXPECT_EQ(back, bytes({0xA2, 0xA3}));

    // Setting registers this way bypasses the bus and leaves no message in the log, which is why
    // only five are counted below: one, two and two from the three requests.
    vi2c_regs_set(kBus, 0x48, 0xFF, 0x5E);
    vi2c_regs_set(kBus, 0x48, 0x00, 0x5F);
    ptr = {0xFF};
    EXPECT_EQ(rdwr({wr(0x48, ptr), rd(0x48, back)}), 2);
    EXPECT_EQ(back, bytes({0x5E, 0x5F})) << "the pointer wraps at 256";

    const auto seen = log();
    // Has to stop the test on a mismatch, because the loop below indexes the five expected entries
    // by the size of the log.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(vi2c_transaction_count(), 3u);
    // Both messages of a write-then-read carry the same transaction number, since no stop comes
    // between them.
    const struct {
        unsigned transaction;
        uint16_t flags;
        bytes data;
    } want[] = {{0, 0, {0x10, 0xA1, 0xA2, 0xA3}}, {1, 0, {0x11}}, {1, I2C_M_RD, {0xA2, 0xA3}},
                {2, 0, {0xFF}}, {2, I2C_M_RD, {0x5E, 0x5F}}};
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_STREQ(seen[i].path, kBus) << i;
        EXPECT_EQ(seen[i].addr, 0x48) << i;
        EXPECT_EQ(seen[i].transaction, want[i].transaction) << i;
        EXPECT_EQ(seen[i].flags, want[i].flags) << i;
        EXPECT_EQ(data_of(seen[i]), want[i].data) << i;
        EXPECT_EQ(seen[i].acked, 1) << i;
    }
}

/* Each SMBus transaction as the messages the kernel's emulation sends on a
 * plain I2C adapter, against a register peripheral at 0x48 whose register
 * 0x20 holds 0x03 (a block's length) and 0x21.. hold 0xB1, 0xB2, 0xB3. */
TEST_F(VirtualI2c, SmbusTransactionsAreTheEmulationsMessages)
{
    ASSERT_EQ(vi2c_regs_attach(kBus, 0x48), 0);
    // An SMBus request has no address field; it goes to the address bound here.
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, 0x48UL), 0);
    struct msg {
        uint16_t flags;
        bytes data;
    };
    // The order of the rows matters: "receive byte" sends no command and gets 0x03 only because
    // "send byte" left the pointer at 0x20. The process call reads zeros because its write ends
    // with the pointer at 0x32, a register nothing has set. The two block writes differ on the
    // wire: the SMBus one sends its length byte, {0x40, 2, 0xC1, 0xC2}, while the I2C one keeps it
    // back, {0x50, 0xD1, 0xD2}.
    const struct {
        const char *what;
        uint8_t read_write, command;
        uint32_t size;
        bytes in;  /* the data block's first bytes given */
        std::vector<msg> wire;
        bytes out; /* the data block's first bytes after it */
    } cases[] = {
        {"quick write", I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, {}, {{0, {}}}, {}},
        {"quick read", I2C_SMBUS_READ, 0, I2C_SMBUS_QUICK, {}, {{I2C_M_RD, {}}}, {}},
        {"send byte", I2C_SMBUS_WRITE, 0x20, I2C_SMBUS_BYTE, {}, {{0, {0x20}}}, {}},
        {"receive byte", I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, {}, {{I2C_M_RD, {0x03}}}, {0x03}},
        {"write byte data", I2C_SMBUS_WRITE, 0x21, I2C_SMBUS_BYTE_DATA, {0xB1}, {{0, {0x21, 0xB1}}}, {0xB1}},
        {"read byte data", I2C_SMBUS_READ, 0x21, I2C_SMBUS_BYTE_DATA, {}, {{0, {0x21}}, {I2C_M_RD, {0xB1}}},
         {0xB1}},
        {"write word data", I2C_SMBUS_WRITE, 0x22, I2C_SMBUS_WORD_DATA, {0xB2, 0xB3}, {{0, {0x22, 0xB2, 0xB3}}},
         {0xB2, 0xB3}},
        {"read word data", I2C_SMBUS_READ, 0x21, I2C_SMBUS_WORD_DATA, {},
         {{0, {0x21}}, {I2C_M_RD, {0xB1, 0xB2}}}, {0xB1, 0xB2}},
        {"process call", I2C_SMBUS_WRITE, 0x30, I2C_SMBUS_PROC_CALL, {0x01, 0x02},
         {{0, {0x30, 0x01, 0x02}}, {I2C_M_RD, {0x00, 0x00}}}, {0x00, 0x00}},
        {"block write", I2C_SMBUS_WRITE, 0x40, I2C_SMBUS_BLOCK_DATA, {2, 0xC1, 0xC2},
         {{0, {0x40, 2, 0xC1, 0xC2}}}, {2, 0xC1, 0xC2}},
        {"block read", I2C_SMBUS_READ, 0x20, I2C_SMBUS_BLOCK_DATA, {},
         {{0, {0x20}}, {I2C_M_RD, {0x03, 0xB1, 0xB2, 0xB3}}}, {0x03, 0xB1, 0xB2, 0xB3}},
        {"I2C block write", I2C_SMBUS_WRITE, 0x50, I2C_SMBUS_I2C_BLOCK_DATA, {2, 0xD1, 0xD2},
         {{0, {0x50, 0xD1, 0xD2}}}, {2, 0xD1, 0xD2}},
        {"I2C block read", I2C_SMBUS_READ, 0x21, I2C_SMBUS_I2C_BLOCK_DATA, {2},
         {{0, {0x21}}, {I2C_M_RD, {0xB1, 0xB2}}}, {2, 0xB1, 0xB2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Set again for every row, so that a read doesn't depend on what an earlier row wrote to
        // these registers.
        bytes regs = {0x03, 0xB1, 0xB2, 0xB3};
        for (size_t i = 0; i < regs.size(); i++)
            vi2c_regs_set(kBus, 0x48, static_cast<uint8_t>(0x20 + i), regs[i]);
        // Drops the previous row's messages, so the counts below belong to this row alone.
        vi2c_clear_log();
        i2c_smbus_data data{};
        // The data is a union, so byte and word values lie at the start of the block too. A word
        // travels low byte first: 0xB2, 0xB3 is the word 0xB3B2 on a little-endian host.
        std::copy(c.in.begin(), c.in.end(), data.block);
        i2c_smbus_ioctl_data req{c.read_write, c.command, c.size, &data};
        EXPECT_EQ(ioctl(fd, I2C_SMBUS, &req), 0) << strerror(errno);
        const auto seen = log();
        ASSERT_EQ(seen.size(), c.wire.size());
        for (size_t i = 0; i < seen.size(); i++) {
            EXPECT_EQ(seen[i].addr, 0x48);
            EXPECT_EQ(seen[i].flags, c.wire[i].flags) << "message " << i;
            EXPECT_EQ(data_of(seen[i]), c.wire[i].data) << "message " << i;
        }
        EXPECT_EQ(vi2c_transaction_count(), 1u) << "one transaction, one stop";
        // For a write the expected bytes are the ones given, which shows that the request left the
        // caller's block as it was.
        EXPECT_EQ(bytes(data.block, data.block + c.out.size()), c.out);
    }
    // The peripheral knows nothing of SMBus blocks and stores the length byte like any other: 2 at
    // 0x40, 0xC1 at 0x41, 0xC2 at 0x42.
    EXPECT_EQ(vi2c_regs_get(kBus, 0x48, 0x42), 0xC2) << "the block write reached the registers";

    /* With I2C_PEC a write carries the packet error code: CRC-8 of the
     * address byte (0x90) and the message, 0x0C here. */
    ASSERT_EQ(ioctl(fd, I2C_PEC, 1UL), 0);
    vi2c_clear_log();
    i2c_smbus_data byte{};
    // The caller supplies only the data byte; the error code is added on the way out. The address
    // byte 0x90 is 0x48 shifted left by one, with the write bit 0.
    byte.byte = 0xB1;
    i2c_smbus_ioctl_data with_pec{I2C_SMBUS_WRITE, 0x21, I2C_SMBUS_BYTE_DATA, &byte};
    EXPECT_EQ(ioctl(fd, I2C_SMBUS, &with_pec), 0);
    ASSERT_EQ(vi2c_message_count(), 1u);
    EXPECT_EQ(data_of(log()[0]), (bytes{0x21, 0xB1, 0x0C}));
    // The setting outlasts a single request, so it is switched off before the cases that follow.
    ASSERT_EQ(ioctl(fd, I2C_PEC, 0UL), 0);

    /* The kernel's refusals, before the bus, and its error for an address
     * where nothing answers. */
    i2c_smbus_data data{};
    // Size 9 is one past the last SMBus transaction type, and a direction of 2 is neither read nor
    // write. A null data pointer is refused only where data must travel: the quick write takes
    // none, so it gets as far as the bus and fails there with ENXIO.
    const struct {
        uint8_t read_write;
        uint32_t size;
        i2c_smbus_data *data;
        unsigned long addr;
        int error;
    } refused[] = {
        {I2C_SMBUS_READ, 9, &data, 0x48, EINVAL},
        {2, I2C_SMBUS_BYTE, &data, 0x48, EINVAL},
        {I2C_SMBUS_READ, I2C_SMBUS_BYTE_DATA, nullptr, 0x48, EINVAL},
        {I2C_SMBUS_WRITE, I2C_SMBUS_QUICK, nullptr, 0x49, ENXIO},
        {I2C_SMBUS_READ, I2C_SMBUS_WORD_DATA, &data, 0x49, ENXIO},
    };
    for (const auto &r : refused) {
        ASSERT_EQ(ioctl(fd, I2C_SLAVE, r.addr), 0);
        i2c_smbus_ioctl_data req{r.read_write, 0, r.size, r.data};
        errno = 0;
        EXPECT_EQ(ioctl(fd, I2C_SMBUS, &req), -1);
        EXPECT_EQ(errno, r.error) << "size " << r.size;
    }
    // The first byte of a block is its length, and 33 is one more than allowed.
    data.block[0] = 33;
    {
        // The loop above left 0x49 bound. Back at an address that answers, only the length can
        // make the request fail.
        ASSERT_EQ(ioctl(fd, I2C_SLAVE, 0x48UL), 0);
        i2c_smbus_ioctl_data req{I2C_SMBUS_WRITE, 0, I2C_SMBUS_BLOCK_DATA, &data};
        EXPECT_EQ(ioctl(fd, I2C_SMBUS, &req), -1);
        EXPECT_EQ(errno, EINVAL) << "a block is at most 32 bytes";
    }
}

/* Each open file keeps its own address, as i2c-dev's client: shared by a
 * copy of the descriptor, 0 for a file that bound none. */
TEST_F(VirtualI2c, EachOpenFileKeepsItsOwnAddress)
{
    ASSERT_EQ(vi2c_regs_attach(kBus, 0x48), 0);
    ASSERT_EQ(vi2c_regs_attach(kBus, 0x49), 0);
    int other = open(kBus, O_RDWR);
    ASSERT_GE(other, 0);
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, 0x48UL), 0);
    ASSERT_EQ(ioctl(other, I2C_SLAVE, 0x49UL), 0);
    // A dup shares the open file and with it the bound address, while the second open below makes
    // a new file with no address bound.
    int copy = dup(fd);
    int fresh = open(kBus, O_RDWR);
    const uint8_t to48[] = {0x10, 0xA8}, to49[] = {0x10, 0xA9}, again[] = {0x11, 0xB8};
    // Both addresses are bound before either write. If the address belonged to the bus, this write
    // would go to 0x49, the last one bound, and register 0x10 at 0x48 would stay 0.
    EXPECT_EQ(write(fd, to48, 2), 2);
    EXPECT_EQ(write(other, to49, 2), 2);
    EXPECT_EQ(write(copy, again, 2), 2);
    errno = 0;
    EXPECT_EQ(write(fresh, to48, 2), -1);
    EXPECT_EQ(errno, ENXIO) << "nothing at address 0";
    EXPECT_EQ(vi2c_regs_get(kBus, 0x48, 0x10), 0xA8);
    EXPECT_EQ(vi2c_regs_get(kBus, 0x49, 0x10), 0xA9);
    EXPECT_EQ(vi2c_regs_get(kBus, 0x48, 0x11), 0xB8) << "the copy keeps the address";
    EXPECT_EQ(vi2c_bound_address(kBus), 0x49) << "the last bound, by any file";
    close(fresh);
    close(copy);
    close(other);
}

/* read() and write() after I2C_SLAVE: one message each to the bound
 * address; an address where nothing answers fails with ENXIO. */
TEST_F(VirtualI2c, ReadAndWriteAreOneMessageToTheBoundAddress)
{
    ASSERT_EQ(vi2c_regs_attach(kBus, 0x48), 0);
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, 0x48UL), 0);
    // Register 0x60 gets 0xE1 and 0x61 gets 0xE2, which leaves the pointer at 0x62 for the read
    // that follows.
    const uint8_t w[] = {0x60, 0xE1, 0xE2};
    EXPECT_EQ(write(fd, w, sizeof w), 3);
    EXPECT_EQ(vi2c_regs_get(kBus, 0x48, 0x61), 0xE2);
    uint8_t back[2] = {};
    EXPECT_EQ(read(fd, back, 2), 2);
    EXPECT_EQ(bytes(back, back + 2), (bytes{0x00, 0x00})) << "the pointer moved on past 0x61";
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, 0x49UL), 0);
    errno = 0;
    EXPECT_EQ(write(fd, w, sizeof w), -1);
    EXPECT_EQ(errno, ENXIO);
    errno = 0;
    EXPECT_EQ(read(fd, back, 1), -1);
    EXPECT_EQ(errno, ENXIO);
    const auto seen = log();
    // The two refused calls are logged as well, and each of the four calls is a transaction of its
    // own.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(data_of(seen[0]), bytes(w, w + 3));
    EXPECT_EQ(seen[1].flags, I2C_M_RD);
    EXPECT_EQ(seen[2].acked, 0);
    EXPECT_EQ(vi2c_transaction_count(), 4u);
}

TEST_F(VirtualI2c, RefusedMessageEndsItsTransactionAndLeavesTheCallersBuffer)
{
    ASSERT_EQ(vi2c_regs_attach(kBus, 0x48), 0);
    vi2c_regs_set(kBus, 0x48, 0x00, 0x77);
    // 0xEE differs from the 0x77 in the register, so a buffer that was wrongly filled can be told
    // from one left alone.
    bytes ptr = {0x00}, back = {0xEE};

    /* nothing at 0x49 */
    errno = 0;
    EXPECT_EQ(rdwr({wr(0x49, ptr), rd(0x49, back)}), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(back, bytes({0xEE}));
    auto seen = log();
    ASSERT_EQ(seen.size(), 1u) << "the read never reached the bus";
    EXPECT_EQ(seen[0].acked, 0);

    /* the register pointer is written, the read refused: no data comes back */
    vi2c_clear_log();
    // The last two numbers are how many messages to let through first and how many to refuse after
    // that: here the pointer write passes and the read fails.
    vi2c_refuse(kBus, 0x48, 1, 1);
    EXPECT_EQ(rdwr({wr(0x48, ptr), rd(0x48, back)}), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(back, bytes({0xEE}));
    seen = log();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].acked, 1);
    EXPECT_EQ(seen[1].acked, 0);
    EXPECT_EQ(vi2c_transaction_count(), 1u);

    /* the refusal was for one message: the next request goes through */
    EXPECT_EQ(rdwr({wr(0x48, ptr), rd(0x48, back)}), 2);
    EXPECT_EQ(back, bytes({0x77}));

    /* an adapter fault fails the request before anything crosses the bus */
    vi2c_clear_log();
    // Unlike a refusal, this gives the error to report and leaves no message in the log. It is
    // used up by one request, so the next write succeeds.
    vi2c_bus_fault(kBus, ETIMEDOUT, 1);
    EXPECT_EQ(rdwr({wr(0x48, ptr)}), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(vi2c_message_count(), 0u);
    EXPECT_EQ(rdwr({wr(0x48, ptr)}), 1);

    /* refused for good */
    vi2c_refuse(kBus, 0x48, 0, -1);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(rdwr({wr(0x48, ptr)}), -1) << i;
    vi2c_fault_clear();
    EXPECT_EQ(rdwr({wr(0x48, ptr)}), 1);
}

TEST_F(VirtualI2c, ForgettingEveryBusClearsItsLog)
{
    ASSERT_EQ(vi2c_regs_attach(kBus, 0x48), 0);
    bytes ptr = {0x00};
    EXPECT_EQ(rdwr({wr(0x48, ptr)}), 1);
    EXPECT_EQ(rdwr({wr(0x49, ptr)}), -1);
    ASSERT_EQ(vi2c_message_count(), 2u);
    // Closed while the bus still exists, and marked as closed in case an ASSERT fails before the
    // node is opened again.
    close(fd);
    fd = -1;
    vi2c_forget_all();
    EXPECT_EQ(vi2c_message_count(), 0u) << "the next board would find this one's messages";
    EXPECT_EQ(vi2c_transaction_count(), 0u);

    // The bus and its peripheral are both set up anew, since forgetting removed the declaration.
    ASSERT_EQ(vi2c_declare_bus(kBus), 0);
    ASSERT_EQ(vi2c_regs_attach(kBus, 0x48), 0);
    fd = open(kBus, O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(rdwr({wr(0x48, ptr)}), 1);
    auto seen = log();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].transaction, 0u) << "counted from 0 again";
}

TEST_F(VirtualI2c, Ad5338rTakesItsCommands)
{
    ASSERT_EQ(vad5338r_attach(kBus, 0x0C), 0);
    vad5338r_state st{};
    ASSERT_EQ(vad5338r_get(kBus, 0x0C, &st), 0);
    EXPECT_EQ(st.reference_on, 1);
    EXPECT_EQ(st.power[0], 0);

    // The high half of the first byte is the command and the low half the channel, 1 for A and 8
    // for B. The 10-bit value sits at the top of the two data bytes: 0xFFC0 >> 6 is 0x3FF, 0x8000
    // >> 6 is 0x200. In the power command 0xC3, bits 0-1 set A to 3 and bits 6-7 set B to 3.
    const bytes msgs[] = {
        {0x31, 0xFF, 0xC0}, /* write and update A: full scale */
        {0x18, 0x80, 0x00}, /* write input B: mid scale, not yet out */
        {0x41, 0x00, 0xC3}, /* A three-state, B three-state */
        {0x70, 0x00, 0x01}, /* reference off */
        {0x50, 0x00, 0x09}, /* LDAC mask both */
        {0x28},             /* too short: ignored */
    };
    for (const bytes &m : msgs) {
        bytes b = m;
        // Even the message that is too short is acknowledged; only the ignored counter shows that
        // it had no effect.
        EXPECT_EQ(rdwr({wr(0x0C, b)}), 1);
    }
    ASSERT_EQ(vad5338r_get(kBus, 0x0C, &st), 0);
    EXPECT_EQ(st.input[0], 0x3FF);
    EXPECT_EQ(st.dac[0], 0x3FF);
    EXPECT_EQ(st.input[1], 0x200);
    // The input register and the output are separate: B's value was written but never moved to the
    // output.
    EXPECT_EQ(st.dac[1], 0);
    EXPECT_EQ(st.power[0], 3);
    EXPECT_EQ(st.power[1], 3);
    EXPECT_EQ(st.reference_on, 0);
    EXPECT_EQ(st.ldac_mask, 0x09);
    EXPECT_EQ(st.commands, 5u);
    EXPECT_EQ(st.ignored, 1u);

    /* read back of the channel the last command byte named (B) */
    bytes back(2);
    EXPECT_EQ(rdwr({rd(0x0C, back)}), 1);
    // The input value comes back in the position it was written in: 0x200 << 6 is 0x8000. The last
    // command byte was 0x28, from the message counted as ignored.
    EXPECT_EQ(back, bytes({0x80, 0x00}));

    /* a software reset on its command byte alone brings back the power-on state */
    bytes reset = {0x69, 0x00};
    EXPECT_EQ(rdwr({wr(0x0C, reset)}), 1);
    ASSERT_EQ(vad5338r_get(kBus, 0x0C, &st), 0);
    // The reset counter is not cleared by the reset itself.
    EXPECT_EQ(st.resets, 1u);
    EXPECT_EQ(st.reference_on, 1);
    EXPECT_EQ(st.power[0], 0);
    EXPECT_EQ(st.power[1], 0);
    EXPECT_EQ(st.input[1], 0);
    EXPECT_EQ(st.dac[0], 0);
    EXPECT_EQ(st.ldac_mask, 0);
}

TEST_F(VirtualI2c, ForgottenBusFailsItsOpenDescriptorsAndTheBoardWiresItsDac)
{
    // The descriptor from SetUp is still open here: it stays a valid number, but its requests now
    // fail with ENODEV.
    vi2c_forget_bus(kBus);
    unsigned long funcs = 0;
    errno = 0;
    EXPECT_EQ(ioctl(fd, I2C_FUNCS, &funcs), -1);
    EXPECT_EQ(errno, ENODEV);
    close(fd);
    fd = -1;

    vboard_config cfg;
    vboard_config_default(&cfg);
    cfg.i2c_path = "/dev/i2c-3";
    ASSERT_EQ(vboard_start(&cfg), 0);
    vad5338r_state st{};
    // The test attaches no DAC itself, so finding one here shows that the board did it.
    EXPECT_EQ(vad5338r_get("/dev/i2c-3", VAD5338R_DEFAULT_ADDR, &st), 0);
    fd = open("/dev/i2c-3", O_RDWR);
    ASSERT_GE(fd, 0);
    bytes cmd = {0x40, 0x00, 0x00};
    EXPECT_EQ(rdwr({wr(VAD5338R_DEFAULT_ADDR, cmd)}), 1);
    errno = 0;
    EXPECT_EQ(open(kBus, O_RDWR), -1) << "an undeclared bus is absent from the board";
    EXPECT_EQ(errno, ENOENT);
    // Stopped with the descriptor still open, to see its next request fail. TearDown then closes
    // it and calls vboard_stop() a second time.
    vboard_stop();
    EXPECT_EQ(ioctl(fd, I2C_FUNCS, &funcs), -1) << "the board's bus goes with the board";
}

} // namespace
