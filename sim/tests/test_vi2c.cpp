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

#include <cerrno>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
const char *const kBus = "/dev/i2c-1";

class VirtualI2c : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vi2c_declare_bus(kBus), 0);
        fd = open(kBus, O_RDWR);
        ASSERT_GE(fd, 0);
    }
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
        i2c_rdwr_ioctl_data req{msgs.data(), static_cast<uint32_t>(msgs.size())};
        return ioctl(fd, I2C_RDWR, &req);
    }
    static i2c_msg wr(uint16_t addr, bytes &b)
    {
        return i2c_msg{addr, 0, static_cast<uint16_t>(b.size()), b.data()};
    }
    static i2c_msg rd(uint16_t addr, bytes &b)
    {
        return i2c_msg{addr, I2C_M_RD, static_cast<uint16_t>(b.size()), b.data()};
    }
    static std::vector<vi2c_message> log()
    {
        std::vector<vi2c_message> out(vi2c_message_count());
        for (size_t i = 0; i < out.size(); i++)
            vi2c_message_get(i, &out[i]);
        return out;
    }
    static bytes data_of(const vi2c_message &m)
    {
        return bytes(m.data, m.data + std::min<size_t>(m.len, VI2C_LOG_BYTES));
    }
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
    EXPECT_EQ(ioctl(fd, I2C_SLAVE, 0x80UL), -1) << "no 10-bit addresses on this adapter";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(vi2c_bound_address(kBus), 0x7F) << "a refused binding keeps the last one";
    EXPECT_EQ(ioctl(fd, I2C_TENBIT, 1UL), -1);
    EXPECT_EQ(errno, EINVAL);

    unsigned long funcs = 0;
    ASSERT_EQ(ioctl(fd, I2C_FUNCS, &funcs), 0);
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
    EXPECT_EQ(vi2c_regs_get(kBus, 0x48, 0x10), 0xA1);
    EXPECT_EQ(vi2c_regs_get(kBus, 0x48, 0x12), 0xA3);

    bytes ptr = {0x11}, back(2, 0);
    EXPECT_EQ(rdwr({wr(0x48, ptr), rd(0x48, back)}), 2);
    EXPECT_EQ(back, bytes({0xA2, 0xA3}));

    vi2c_regs_set(kBus, 0x48, 0xFF, 0x5E);
    vi2c_regs_set(kBus, 0x48, 0x00, 0x5F);
    ptr = {0xFF};
    EXPECT_EQ(rdwr({wr(0x48, ptr), rd(0x48, back)}), 2);
    EXPECT_EQ(back, bytes({0x5E, 0x5F})) << "the pointer wraps at 256";

    const auto seen = log();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(vi2c_transaction_count(), 3u);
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

TEST_F(VirtualI2c, RefusedMessageEndsItsTransactionAndLeavesTheCallersBuffer)
{
    ASSERT_EQ(vi2c_regs_attach(kBus, 0x48), 0);
    vi2c_regs_set(kBus, 0x48, 0x00, 0x77);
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
    close(fd);
    fd = -1;
    vi2c_forget_all();
    EXPECT_EQ(vi2c_message_count(), 0u) << "the next board would find this one's messages";
    EXPECT_EQ(vi2c_transaction_count(), 0u);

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
        EXPECT_EQ(rdwr({wr(0x0C, b)}), 1);
    }
    ASSERT_EQ(vad5338r_get(kBus, 0x0C, &st), 0);
    EXPECT_EQ(st.input[0], 0x3FF);
    EXPECT_EQ(st.dac[0], 0x3FF);
    EXPECT_EQ(st.input[1], 0x200);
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
    EXPECT_EQ(back, bytes({0x80, 0x00}));

    /* a software reset on its command byte alone brings back the power-on state */
    bytes reset = {0x69, 0x00};
    EXPECT_EQ(rdwr({wr(0x0C, reset)}), 1);
    ASSERT_EQ(vad5338r_get(kBus, 0x0C, &st), 0);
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
    EXPECT_EQ(vad5338r_get("/dev/i2c-3", VAD5338R_DEFAULT_ADDR, &st), 0);
    fd = open("/dev/i2c-3", O_RDWR);
    ASSERT_GE(fd, 0);
    bytes cmd = {0x40, 0x00, 0x00};
    EXPECT_EQ(rdwr({wr(VAD5338R_DEFAULT_ADDR, cmd)}), 1);
    errno = 0;
    EXPECT_EQ(open(kBus, O_RDWR), -1) << "an undeclared bus is absent from the board";
    EXPECT_EQ(errno, ENOENT);
    vboard_stop();
    EXPECT_EQ(ioctl(fd, I2C_FUNCS, &funcs), -1) << "the board's bus goes with the board";
}

} // namespace
