/*
 * I2C access and the AD5338R configuration on the virtual board's I2C bus:
 * the messages of each transfer byte for byte, failed opens that leave no
 * descriptor behind, refused transfers, and the DAC's steps, lines and stops.
 */
#include "melvo_ad5338r.h"
#include "melvo_i2c.h"

#include "board_fixture.h"
#include "vad5338r.h"
#include "vi2c.h"
#include "vi2c_regs.h"

#include <cerrno>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

using namespace melvo_test;

namespace {

// The bus exists only on the virtual board: SetUp declares it under this path, and the I2C calls
// open it like a real node.
const char *const kBus = "/dev/i2c-1";

// One I2C message in a form that can be compared and printed. flags is 0 for a write and I2C_M_RD
// for a read.
struct msg {
    uint16_t addr;
    uint16_t flags;
    bytes data;
    bool operator==(const msg &o) const
    {
        return addr == o.addr && flags == o.flags && data == o.data;
    }
};

// Found by GoogleTest when a comparison fails, so the messages appear as text and not as raw
// memory. A write of 0x69 0x00 to 0x0C prints as {addr 12 write: 105 0}, in decimal.
std::ostream &operator<<(std::ostream &os, const msg &m)
{
    os << "{addr " << m.addr << (m.flags & I2C_M_RD ? " read" : " write") << ":";
    for (uint8_t b : m.data)
        os << " " << int(b);
    return os << "}";
}

/* What crossed the bus, one list of messages per I2C_RDWR request. */
std::vector<std::vector<msg>> transactions()
{
    // Rebuilds the requests from the flat message log. Messages numbered 0, 0, 1 become two lists,
    // the first with two messages. This tells a combined transfer from two separate ones that
    // carry the same bytes.
    std::vector<std::vector<msg>> out;
    for (size_t i = 0; i < vi2c_message_count(); i++) {
        vi2c_message m{};
        vi2c_message_get(i, &m);
        // The list grows up to the message's request number before it is used as an index.
        if (out.size() <= m.transaction)
            out.resize(m.transaction + 1);
        // At most VI2C_LOG_BYTES bytes of a message are taken, so a longer one would be compared
        // by its first bytes only.
        out[m.transaction].push_back(
            {m.addr, m.flags, bytes(m.data, m.data + std::min<size_t>(m.len, VI2C_LOG_BYTES))});
    }
    return out;
}

// Fixture with a declared bus and no device on it. fd is -1 while the test has no bus open, and a
// test that closes it must put -1 back, or TearDown would close the same number again.
class I2cBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vi2c_declare_bus(kBus), 0);
    }
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
        vi2c_forget_all();
        vboard_stop();
    }
    // Opens the bus bound to addr and checks that a successful open prints nothing. Devices are
    // attached by the test itself.
    void open_bus(uint8_t addr)
    {
        lines out = printed([&] { ASSERT_EQ(i2c_linuxdev_open(kBus, addr, &fd), 0); });
        EXPECT_TRUE(out.empty()) << ::testing::PrintToString(out);
        ASSERT_GE(fd, 0);
    }
    int fd = -1;
};

TEST_F(I2cBus, EachTransferIsOneRequestWithTheMessagesOfItsKind)
{
    ASSERT_EQ(vi2c_regs_attach(kBus, 0x0C), 0);
    // A second device at 0x48, while the descriptor is bound to 0x0C, shows which address a
    // transfer really follows.
    ASSERT_EQ(vi2c_regs_attach(kBus, 0x48), 0);
    vi2c_regs_set(kBus, 0x0C, 0x25, 0xA7);
    open_bus(0x0C);
    EXPECT_EQ(vi2c_bound_address(kBus), 0x0C);

    uint8_t value = 0;
    const uint8_t three[3] = {0x40, 0x12, 0x34};
    struct transfer_case {
        const char *name;
        // Each call runs inside the loop, after the log was cleared, so its messages are the only
        // ones found.
        std::function<int()> call;
        std::vector<msg> msgs;
    };
    // A register read is two messages in one request: the register number is written, then the
    // byte is read with no stop between them. The writes are one message each. A raw write of no
    // byte still sends an empty message, provided its pointer is not null.
    const transfer_case cases[] = {
        {"read of 0x25 from 0x0C", [&] { return i2c_linuxdev_read(fd, 0x0C, 0x25, &value); },
         {{0x0C, 0, {0x25}}, {0x0C, I2C_M_RD, {0xA7}}}},
        {"write of 0x00 to 0x69", [&] { return i2c_linuxdev_write(fd, 0x0C, 0x69, 0x00); }, {{0x0C, 0, {0x69, 0x00}}}},
        {"raw write of three bytes", [&] { return i2c_linuxdev_write_buffer(fd, 0x0C, three, 3); },
         {{0x0C, 0, {0x40, 0x12, 0x34}}}},
        {"raw write of no byte", [&] { return i2c_linuxdev_write_buffer(fd, 0x0C, three, 0); }, {{0x0C, 0, {}}}},
        {"write to another address than the bound one", [&] { return i2c_linuxdev_write(fd, 0x48, 0x01, 0x5A); },
         {{0x48, 0, {0x01, 0x5A}}}},
    };
    for (const auto &c : cases) {
        vi2c_clear_log();
        lines out = printed([&] { EXPECT_EQ(c.call(), 0) << c.name; });
        EXPECT_TRUE(out.empty()) << c.name;
        const auto seen = transactions();
        ASSERT_EQ(seen.size(), 1u) << c.name << ": one I2C_RDWR request";
        EXPECT_EQ(seen[0], c.msgs) << c.name;
    }
    // Stored through the pointer by the first case. The registers below show what the writes did:
    // of 40 12 34, the first byte picks the register and 0x12 lands in it.
    EXPECT_EQ(value, 0xA7);
    EXPECT_EQ(vi2c_regs_get(kBus, 0x0C, 0x69), 0x00);
    EXPECT_EQ(vi2c_regs_get(kBus, 0x0C, 0x40), 0x12);
    EXPECT_EQ(vi2c_regs_get(kBus, 0x48, 0x01), 0x5A);
    // Register 0x01 at 0x48 received 0x5A and the same register at 0x0C kept 0, so the address in
    // the message decides, not the bound one.
    EXPECT_EQ(vi2c_regs_get(kBus, 0x0C, 0x01), 0x00) << "the bound address took no part";
}

TEST_F(I2cBus, FailedOpensLeaveNoDescriptorAndNoOutValue)
{
    // An open node that answers ioctls as a spidev, to show that being able to open a path is not
    // enough.
    ASSERT_EQ(vboard_declare_spidev("/dev/spidev0.0", [](void *, const uint8_t *, uint8_t *, size_t) { return 0; },
                                    nullptr),
              0);
    struct open_case {
        const char *name;
        const char *path;
        uint8_t addr;
        bool null_out;
        int err; /* errno left for the caller, 0: not checked */
    };
    // The first three cases fail before a bus can be bound. The last three open a node and fail on
    // the bind, where a descriptor could be left over. 0x80 is the first value above the 7-bit
    // address range.
    const open_case cases[] = {
        {"null path", nullptr, 0x0C, false, 0},
        {"null out pointer", kBus, 0x0C, true, 0},
        {"missing node", "/nonexistent/i2c-9", 0x0C, false, ENOENT},
        /* what the system call itself says: ENOTTY from the kernel, ENOSYS under qemu-user */
        {"a node that is no I2C bus", "/dev/null", 0x0C, false, kernel_ioctl_errno("/dev/null", I2C_SLAVE)},
        {"a spidev node", "/dev/spidev0.0", 0x0C, false, ENOTTY},
        {"an address the kernel will not bind", kBus, 0x80, false, EINVAL},
    };
    const int before = open_fd_count();
    for (const auto &c : cases) {
        // The value -77 is neither a descriptor nor the usual -1, so writing anything at all to
        // the output on failure would show.
        int out = -77;
        errno = 0;
        lines printed_lines =
            printed([&] { EXPECT_EQ(i2c_linuxdev_open(c.path, c.addr, c.null_out ? nullptr : &out), -1) << c.name; });
        // Saved before the checks below, which may change errno. It was set to 0 ahead of the
        // call, so a value left by an earlier case cannot pass for this one.
        const int err = errno;
        EXPECT_TRUE(printed_lines.empty()) << c.name;
        EXPECT_EQ(out, -77) << c.name;
        EXPECT_EQ(open_fd_count(), before) << c.name << ": the descriptor is closed again";
        if (c.err != 0) {
            EXPECT_EQ(err, c.err) << c.name;
        }
    }
    EXPECT_EQ(vi2c_message_count(), 0u);

    /* the next open of the bus works */
    open_bus(0x0C);
    EXPECT_EQ(open_fd_count(), before + 1);
}

TEST_F(I2cBus, RefusedTransfersFailAndTheNextOneGoesThrough)
{
    ASSERT_EQ(vi2c_regs_attach(kBus, 0x0C), 0);
    vi2c_regs_set(kBus, 0x0C, 0x25, 0x3C);
    open_bus(0x0C);
    const uint8_t three[3] = {1, 2, 3};
    uint8_t value = 0;

    /* nothing answers at 0x0D */
    lines out = printed([&] {
        // No device is attached at this address. The log also keeps messages nobody acknowledged,
        // which is why three requests are counted below.
        EXPECT_EQ(i2c_linuxdev_read(fd, 0x0D, 0x25, &value), -1);
        EXPECT_EQ(i2c_linuxdev_write(fd, 0x0D, 0x25, 1), -1);
        EXPECT_EQ(i2c_linuxdev_write_buffer(fd, 0x0D, three, 3), -1);
    });
    EXPECT_TRUE(out.empty());
    auto seen = transactions();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].size(), 1u) << "the read after a refused address never reaches the bus";

    /* the register address is taken, the read refused; then the next read is whole */
    vi2c_clear_log();
    // One message is acknowledged and the next one refused, so the read fails between its two
    // halves. The retry must begin with the register number again, which the comparison of the
    // second request proves.
    vi2c_refuse(kBus, 0x0C, 1, 1);
    EXPECT_EQ(i2c_linuxdev_read(fd, 0x0C, 0x25, &value), -1);
    EXPECT_EQ(i2c_linuxdev_read(fd, 0x0C, 0x25, &value), 0);
    EXPECT_EQ(value, 0x3C);
    seen = transactions();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], (std::vector<msg>{{0x0C, 0, {0x25}}, {0x0C, I2C_M_RD, {0x3C}}}));

    /* an adapter that gives up */
    vi2c_bus_fault(kBus, EIO, 1);
    // The fault lasts for one request, so the same write fails once and then reaches the register.
    EXPECT_EQ(i2c_linuxdev_write(fd, 0x0C, 0x10, 0x20), -1);
    EXPECT_EQ(i2c_linuxdev_write(fd, 0x0C, 0x10, 0x20), 0);
    EXPECT_EQ(vi2c_regs_get(kBus, 0x0C, 0x10), 0x20);

    /* null buffers are refused before anything is sent */
    vi2c_clear_log();
    EXPECT_EQ(i2c_linuxdev_write_buffer(fd, 0x0C, nullptr, 3), -1);
    // Null is refused even with length 0, whereas a valid pointer with length 0 sends an empty
    // message.
    EXPECT_EQ(i2c_linuxdev_write_buffer(fd, 0x0C, nullptr, 0), -1);
    EXPECT_EQ(i2c_linuxdev_read(fd, 0x0C, 0x25, nullptr), -1);
    EXPECT_EQ(vi2c_message_count(), 0u);

    /* a descriptor that is no bus */
    EXPECT_EQ(i2c_linuxdev_write(-1, 0x0C, 0x10, 0x20), -1);
    // Standard error is a descriptor but no I2C bus, while -1 is no descriptor at all. Both must
    // end in -1.
    EXPECT_EQ(i2c_linuxdev_read(STDERR_FILENO, 0x0C, 0x25, &value), -1);
}

TEST_F(I2cBus, CloseOfAClosedDescriptorFails)
{
    open_bus(0x0C);
    const int before = open_fd_count();
    lines out = printed([&] {
        EXPECT_EQ(i2c_linuxdev_close(fd), 0);
        // Nothing is opened between the two closes, so the number cannot have been given to
        // another file, and the second close has to fail.
        EXPECT_EQ(i2c_linuxdev_close(fd), -1);
        EXPECT_EQ(i2c_linuxdev_close(-1), -1);
    });
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(open_fd_count(), before - 1);
    uint8_t value = 0;
    EXPECT_EQ(i2c_linuxdev_read(fd, 0x0C, 0x25, &value), -1) << "the closed node answers no more";
    fd = -1;
}

/* ---------------------------------------------------------------- the DAC */

class Dac : public I2cBus {
protected:
    // Adds a virtual DAC at 0x0C to the bus and opens the bus for it.
    void SetUp() override
    {
        I2cBus::SetUp();
        ASSERT_EQ(vad5338r_attach(kBus, 0x0C), 0);
        open_bus(0x0C);
    }
    // The requests of one whole configuration in order: the reset, the switch to normal operation,
    // then the internal reference. The failure cases count on this order, since refusing after n
    // messages picks step n + 1.
    static const std::vector<std::vector<msg>> &sequence()
    {
        static const std::vector<std::vector<msg>> s = {
            {{0x0C, 0, {0x69, 0x00}}}, {{0x0C, 0, {0x40, 0x00, 0x00}}}, {{0x0C, 0, {0x70, 0x00, 0x00}}}};
        return s;
    }
};

TEST_F(Dac, ConfiguresADeviceThatAcknowledgesEverything)
{
    /* left powered down with its reference off by whoever ran before */
    vad5338r_state st{};
    // Each field starts away from the value expected at the end, so the checks cannot pass on a
    // device that was already in the right state.
    st.power[0] = 1;
    st.power[1] = 3;
    st.reference_on = 0;
    st.dac[0] = 0x155;
    ASSERT_EQ(vad5338r_set(kBus, 0x0C, &st), 0);

    int rc = 0;
    lines out = printed([&] { rc = ad5338r_configure(fd, 0x0C); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, lines({"INFO: AD5338R is configured"}));
    EXPECT_EQ(transactions(), sequence()) << "three messages of 2, 3 and 3 bytes, each its own request";

    ASSERT_EQ(vad5338r_get(kBus, 0x0C, &st), 0);
    // The device counts the reset apart from commands, so three messages give one reset and two
    // commands.
    EXPECT_EQ(st.resets, 1u);
    EXPECT_EQ(st.commands, 2u);
    EXPECT_EQ(st.ignored, 0u);
    EXPECT_EQ(st.power[0], 0);
    EXPECT_EQ(st.power[1], 0);
    EXPECT_EQ(st.reference_on, 1);
    EXPECT_EQ(st.dac[0], 0) << "the reset cleared the output";
}

TEST_F(Dac, AFailedStepStopsTheSequenceWithItsLines)
{
    struct stop_case {
        const char *name;
        uint8_t addr;
        unsigned refuse_after; /* messages acknowledged before the refusal */
        lines out;
        size_t sent; /* messages that reached the bus, the refused one included */
    };
    // The refused message is logged as well, so sent is one more than refuse_after. In the last
    // case the DAC at 0x0C is healthy but not addressed.
    const stop_case cases[] = {
        {"reset refused", 0x0C, 0, {"ERROR: AD5338R software reset failed"}, 1},
        {"normal operation refused", 0x0C, 1,
         {"ERROR: failed to write AD5338R command", "ERROR: AD5338R failed to set to normal operation"}, 2},
        {"reference refused", 0x0C, 2,
         {"ERROR: failed to write AD5338R command", "ERROR: AD5338R failed to set internal reference ON"}, 3},
        {"no device at the address", 0x0D, 0, {"ERROR: AD5338R software reset failed"}, 1},
    };
    for (const auto &c : cases) {
        vi2c_clear_log();
        vi2c_fault_clear();
        // The counters keep running over the cases, so only the difference to this snapshot tells
        // what one failed run did.
        vad5338r_state before{};
        ASSERT_EQ(vad5338r_get(kBus, 0x0C, &before), 0);
        if (c.addr == 0x0C)
            vi2c_refuse(kBus, 0x0C, c.refuse_after, 1);
        int rc = 0;
        lines out = printed([&] { rc = ad5338r_configure(fd, c.addr); });
        EXPECT_EQ(rc, -1) << c.name;
        EXPECT_EQ(out, c.out) << c.name;
        EXPECT_EQ(vi2c_message_count(), c.sent) << c.name << ": nothing sent after the failed step";

        /* the steps before the failed one stay done on the device */
        vad5338r_state after{};
        ASSERT_EQ(vad5338r_get(kBus, 0x0C, &after), 0);
        // The number of steps the DAC took in. With the reference refused it is 2: the reset and
        // one command, so each counter rises by 1. For address 0x0D it is 0 and neither moves.
        const unsigned done = c.addr == 0x0C ? c.refuse_after : 0;
        EXPECT_EQ(after.resets - before.resets, done >= 1 ? 1u : 0u) << c.name;
        EXPECT_EQ(after.commands - before.commands, done >= 2 ? 1u : 0u) << c.name;

        /* the device answers again: the next configuration is whole */
        vi2c_clear_log();
        // Runs at 0x0C in every case. The full sequence must be sent again from the reset, not
        // resumed at the step that failed.
        out = printed([&] { rc = ad5338r_configure(fd, 0x0C); });
        EXPECT_EQ(rc, 0) << c.name;
        EXPECT_EQ(out, lines({"INFO: AD5338R is configured"})) << c.name;
        EXPECT_EQ(transactions(), sequence()) << c.name;
    }
}

TEST_F(Dac, DescriptorsOfZeroAndBelowAreRefusedBeforeAnythingIsSent)
{
    // 0 is a valid descriptor to the system, but the configuration takes it as not opened, like a
    // negative one.
    for (int bad : {0, -1, -42}) {
        int rc = 0;
        lines out = printed([&] { rc = ad5338r_configure(bad, 0x0C); });
        EXPECT_EQ(rc, -1) << bad;
        EXPECT_EQ(out, lines({"ERROR: invalid I2C file descriptor"})) << bad;
    }
    EXPECT_EQ(vi2c_message_count(), 0u);

    /* a closed bus is no I2C descriptor any more: the reset is the step that fails */
    close(fd);
    // The number is still positive and passes that first check, so the error appears only at the
    // first transfer, with the reset's line.
    int rc = 0;
    lines out = printed([&] { rc = ad5338r_configure(fd, 0x0C); });
    fd = -1;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, lines({"ERROR: AD5338R software reset failed"}));
}

TEST_F(Dac, ACommandIsOneMessageOfThreeBytes)
{
    // The last two bytes carry the 10-bit output value from the top down, the low six bits unused:
    // 0xFFC0 shifted right by 6 is 0x3FF, the full scale.
    const uint8_t cmd[3] = {0x31, 0xFF, 0xC0};
    int rc = 0;
    lines out = printed([&] { rc = ad5338r_write(fd, 0x0C, cmd); });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(transactions(), (std::vector<std::vector<msg>>{{{0x0C, 0, {0x31, 0xFF, 0xC0}}}}));
    vad5338r_state st{};
    ASSERT_EQ(vad5338r_get(kBus, 0x0C, &st), 0);
    EXPECT_EQ(st.dac[0], 0x3FF);

    vi2c_clear_log();
    // A null command gives the same line as a failed transfer, but no message reaches the bus.
    out = printed([&] { rc = ad5338r_write(fd, 0x0C, nullptr); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, lines({"ERROR: failed to write AD5338R command"}));
    EXPECT_EQ(vi2c_message_count(), 0u);
}

} // namespace
