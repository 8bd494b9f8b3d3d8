/*
 * The olvex radios on the virtual board: the field table, register frames on
 * the concentrator's spidev node with their transfer fields, verified field
 * writes, the set-up sequences with their frequency words and lock poll, a
 * link over USB or not open, a radio that does not keep a register, and
 * transfers that fail in the middle of a sequence with the calls after them.
 */
#include "melvo_com.h"
#include "melvo_olvex.h"
#include "olvex_com.h"
#include "olvex_spi.h"
#include "volvex.h"

#include "board_fixture.h"
#include "radio_sleeps.h"

using namespace melvo_test;

namespace {

// The virtual board logs pauses in nanoseconds, so one millisecond is written out in that unit.
constexpr long long kOneMs = 1000000;

/* register, offset, width of each field, as the radio's datasheet lists them */
const uint8_t kTable[51][3] = {
    {0x00, 0, 8}, {0x00, 3, 1}, {0x00, 2, 1}, {0x00, 1, 1}, {0x00, 0, 1}, {0x01, 0, 8}, {0x02, 0, 8},
    {0x03, 0, 8}, {0x04, 0, 8}, {0x05, 0, 8}, {0x06, 0, 8}, {0x07, 0, 8}, {0x08, 0, 8}, {0x08, 4, 3},
    {0x08, 0, 4}, {0x0A, 0, 8}, {0x0A, 5, 2}, {0x0A, 0, 5}, {0x0B, 0, 8}, {0x0C, 0, 8}, {0x0C, 5, 3},
    {0x0C, 1, 4}, {0x0C, 0, 1}, {0x0D, 0, 8}, {0x0D, 5, 3}, {0x0D, 2, 3}, {0x0D, 0, 2}, {0x0E, 0, 8},
    {0x0E, 1, 2}, {0x0E, 0, 1}, {0x0F, 0, 8}, {0x0F, 6, 2}, {0x0F, 4, 2}, {0x0F, 2, 2}, {0x0F, 0, 2},
    {0x10, 0, 8}, {0x10, 3, 1}, {0x10, 2, 1}, {0x10, 1, 1}, {0x10, 0, 1}, {0x11, 0, 8}, {0x11, 2, 1},
    {0x11, 1, 1}, {0x11, 0, 1}, {0x1A, 0, 8}, {0x26, 0, 8}, {0x26, 4, 3}, {0x26, 0, 4}, {0x28, 0, 8},
    {0x28, 4, 3}, {0x28, 0, 4},
};

/* One field access of a sequence, and the frames it puts on the bus for a
 * radio that keeps what it is given. */
struct op {
    bool write;
    uint8_t field;
    // Right-aligned, as the driver's callers pass it; frames_for shifts it into place. Reads leave
    // it at 0 and frames_for does not look at it then.
    uint8_t value;
};
op R(uint8_t field)
{
    return {false, field, 0};
}
op W(uint8_t field, uint8_t value)
{
    return {true, field, value};
}

// Plays the accesses against `image`, a copy of the radio's registers, and updates it in place so
// that later part writes merge with earlier ones. The caller must fill it with what the radio
// holds beforehand, and refill it before predicting a second run. Field 13 set to 5 over 0x0E
// gives a read of 0x08, a write of 0x5E and a read-back.
std::vector<bytes> frames_for(const std::vector<op> &ops, uint8_t radio, uint8_t image[128])
{
    // The first byte of a frame selects the radio, counting from 1: radio 0 is 0x01, radio 1 is
    // 0x02.
    const uint8_t mux = static_cast<uint8_t>(radio + 1);
    std::vector<bytes> out;
    for (const op &o : ops) {
        const uint8_t reg = kTable[o.field][0], off = kTable[o.field][1], width = kTable[o.field][2];
        if (o.write) {
            uint8_t v = o.value;
            // A field that fills its register has no neighbours to keep, so the driver skips the
            // read and the write takes two frames instead of three.
            if (width != 8) {
                out.push_back({mux, reg, 0x00});
                // Field 13 has width 3 and offset 4: (8 - 1) << 4 = 0x70. The mask also cuts off
                // value bits that do not fit the field.
                const uint8_t mask = static_cast<uint8_t>(((1u << width) - 1u) << off);
                v = static_cast<uint8_t>((image[reg] & ~mask) | ((o.value << off) & mask));
            }
            out.push_back({mux, static_cast<uint8_t>(0x80 | reg), v});
            image[reg] = v;
        }
        // Serves both kinds of access: the whole frame of a plain read, and the read-back that
        // closes a write.
        out.push_back({mux, reg, 0x00});
    }
    return out;
}

/* The set-up's field accesses up to the lock poll, and `rounds` of the poll. */
std::vector<op> setup_ops(uint8_t radio, uint8_t clkout, bool enable, int type, uint8_t n, uint8_t hi, uint8_t lo,
                          int rounds)
{
    // Field 35 is written in either case, so a radio that does not drive the clock gets an
    // explicit 0 there.
    std::vector<op> ops = {R(11), W(35, radio == clkout ? 2 : 0)};
    // Types 1 and 2 write the same pair of values to different registers, 0x28 and 0x26; another
    // type, such as 3, adds nothing here.
    if (type == 1)
        ops.insert(ops.end(), {W(50, 13), W(49, 2)});
    if (type == 2)
        ops.insert(ops.end(), {W(47, 13), W(46, 2)});
    // A radio that is not enabled stops after the clock and type writes: no common settings, no
    // frequency and no lock poll.
    if (!enable)
        return ops;
    // The order matters, since the tests compare frames one by one and fields sharing a register
    // merge in turn. Field 14 = 14, then field 13 = 2, leave 0x2E in the low seven bits of
    // register 0x08.
    ops.insert(ops.end(), {W(14, 14), W(13, 2), W(17, 0), W(16, 1), W(18, 5), W(22, 0), W(21, 15), W(20, 1),
                           W(26, 0), W(25, 6), W(24, 7), W(29, 0), W(28, 0)});
    // Fields 5, 6 and 7 are the whole registers 0x01 to 0x03, so the frequency word goes out
    // without reads before its writes.
    ops.insert(ops.end(), {W(5, n), W(6, hi), W(7, lo)});
    // One round is five frames: two whole-register writes with their read-backs, then the read of
    // register 0x11. With `rounds` at 0 the list ends just before the poll.
    for (int i = 0; i < rounds; i++)
        ops.insert(ops.end(), {W(0, 1), W(0, 3), R(40)});
    return ops;
}

// The length is capped at the size of the logged tx member, so a longer transfer is compared by
// its leading bytes and the copy stays inside the record.
bytes tx_of(const vboard_spi_transfer &t)
{
    return bytes(t.tx, t.tx + std::min<size_t>(t.len, sizeof t.tx));
}

// Gives the sent bytes in bus order. Received bytes and the other transfer fields are left out;
// the transfer-field test looks at those in the log itself.
std::vector<bytes> frames_seen()
{
    std::vector<bytes> out;
    for (const auto &t : board_spi())
        out.push_back(tx_of(t));
    return out;
}

// Starts every test with the board up, both radios attached and the link still closed, so that a
// test picks SPI, USB or no link for itself.
class Olvex : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        start_board();
        volvex_attach();
    }
    void TearDown() override
    {
        // The target is null when no link is open, as in tests that never open one or close it
        // themselves. The close comes before the base teardown, and its output is swallowed.
        if (cnx_com_target() != nullptr)
            (void)printed([] { cnx_com_close(); });
        BoardTest::TearDown();
    }
    void open_spi()
    {
        (void)printed([] { ASSERT_EQ(cnx_com_open(CNX_COM_SPI, "/dev/spidev0.0"), 0); });
        // Opening the link may leave traffic in the log; clearing it lets the tests count
        // transfers from zero.
        vboard_clear_log();
    }
    void open_usb()
    {
        (void)printed([] { ASSERT_EQ(cnx_com_open(CNX_COM_USB, "/dev/ttyACM0"), 0); });
        vboard_clear_log();
    }
};

TEST_F(Olvex, FieldTableHasEveryFieldInsideItsRegister)
{
    // The bound is the driver's count while kTable has 51 rows, so a new field in the driver needs
    // a row there too.
    for (int f = 0; f < OLVEX_FIELD_COUNT; f++) {
        EXPECT_EQ(olvex_regs[f].addr, kTable[f][0]) << "field " << f;
        EXPECT_EQ(olvex_regs[f].offset, kTable[f][1]) << "field " << f;
        EXPECT_EQ(olvex_regs[f].width, kTable[f][2]) << "field " << f;
        // A field that crossed bit 7 would lose its upper bits when shifted into the one data byte
        // of a frame.
        EXPECT_LE(olvex_regs[f].offset + olvex_regs[f].width, 8) << "field " << f;
    }
}

TEST_F(Olvex, EveryFieldReadsItsBitsRightAligned)
{
    open_spi();
    for (uint8_t radio = 0; radio < 2; radio++) {
        for (uint8_t f = 0; f < OLVEX_FIELD_COUNT; f++) {
            const uint8_t reg = kTable[f][0];
            // Mixes field and radio into the value, so that a read of the wrong register or radio
            // is likely to show. Field 13 of radio 1 gets 0xBB, and its bits 6..4 read as 3.
            const uint8_t value = static_cast<uint8_t>(0x5B ^ (f * 37) ^ radio);
            volvex_reg_set(radio, reg, value);
            vboard_clear_log();
            // A filler that a read reporting success without storing anything would leave behind.
            uint8_t got = 0xEE;
            ASSERT_EQ(olvex_reg_r(f, &got, radio), 0) << "field " << int(f);
            uint8_t want = static_cast<uint8_t>((value >> kTable[f][1]) & ((1u << kTable[f][2]) - 1u));
            if (reg == VOLVEX_LOCK_REGISTER) /* the radio drives its lock bit: no attempt yet */
                want = static_cast<uint8_t>(((value & ~VOLVEX_LOCK_BIT) >> kTable[f][1]) & ((1u << kTable[f][2]) - 1u));
            EXPECT_EQ(got, want) << "field " << int(f) << " radio " << int(radio);
            // One frame per read, even for a part of a register: the driver shifts and masks the
            // byte after the transfer.
            EXPECT_EQ(frames_seen(), std::vector<bytes>({{static_cast<uint8_t>(radio + 1), reg, 0x00}}))
                << "field " << int(f);
        }
    }
}

// Calls the two layers below the field functions directly, where the first byte and the register
// address are given by the caller and no read-back is added.
TEST_F(Olvex, RegisterFramesCarryTheirTransferFieldsAndNoPause)
{
    open_spi();
    void *t = cnx_com_target();
    volvex_reg_set(1, 0x08, 0xA7);
    uint8_t v = 0;
    reset_sleeps();
    lines out = printed([&] {
        EXPECT_EQ(olvex_spi_r(t, 0x02, 0x88, &v), 0); /* bit 7 of the address is the radio's write flag */
        // The address already has bit 7 set, so the frame carries 0xFF unchanged and the radio
        // stores the byte in register 0x7F.
        EXPECT_EQ(olvex_spi_w(t, 0x01, 0xFF, 0x3C), 0);
        EXPECT_EQ(olvex_com_w(CNX_COM_SPI, t, 0x02, 0x1A, 0x11), 0);
        EXPECT_EQ(olvex_com_r(CNX_COM_SPI, t, 0x02, 0x1A, &v), 0);
    });
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(sleep_log().empty()) << "the olvex takes its registers back to back";
    // Holds the result of the last call, which replaced the 0xA7 of the first; that is why the
    // first read is repeated at the end of the test.
    EXPECT_EQ(v, 0x11);
    const auto seen = board_spi();
    // Has to stop the test on a mismatch, because the loop below indexes four entries.
    ASSERT_EQ(seen.size(), 4u);
    const struct {
        bytes tx;
        bool read;
    } want[] = {{{0x02, 0x08, 0x00}, true}, {{0x01, 0xFF, 0x3C}, false}, {{0x02, 0x9A, 0x11}, false},
                {{0x02, 0x1A, 0x00}, true}};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(tx_of(seen[i]), want[i].tx) << i;
        EXPECT_EQ(seen[i].len, 3u) << i;
        // Reads leave speed and word size at zero, which spidev takes as the device's own
        // settings; writes ask for 2 MHz and 8 bits.
        EXPECT_EQ(seen[i].speed_hz, want[i].read ? 0u : 2000000u) << i;
        EXPECT_EQ(seen[i].bits_per_word, want[i].read ? 0 : 8) << i;
        EXPECT_EQ(seen[i].rx_given, want[i].read ? 1 : 0) << i;
        // One sum covers five fields: delays, chip-select change and line widths stay at zero in
        // reads and writes alike.
        EXPECT_EQ(seen[i].delay_usecs + seen[i].cs_change + seen[i].tx_nbits + seen[i].rx_nbits +
                      seen[i].word_delay_usecs,
                  0)
            << i;
    }
    EXPECT_EQ(volvex_reg_get(0, 0x7F), 0x3C);
    /* the first read, of 0x08 on radio 1, gave the third byte, not the idle ones */
    vboard_clear_log();
    ASSERT_EQ(olvex_spi_r(t, 0x02, 0x08, &v), 0);
    EXPECT_EQ(v, 0xA7);
}

TEST_F(Olvex, FieldReadsAndWritesOfTheWorkedExamples)
{
    open_spi();
    /* field 13 of radio 1, register 0x08 = 0xA7 */
    volvex_reg_set(1, 0x08, 0xA7);
    uint8_t v = 0;
    ASSERT_EQ(olvex_reg_r(13, &v, 1), 0);
    // 0xA7 >> 4 is 0x0A, and its low three bits are 2.
    EXPECT_EQ(v, 2);
    EXPECT_EQ(frames_seen(), std::vector<bytes>({{0x02, 0x08, 0x00}}));

    /* value 5 into field 13 of radio 0, register 0x08 = 0x0E: read, write, read-back */
    vboard_clear_log();
    volvex_reg_set(0, 0x08, 0x0E);
    // The mask of field 13 is 0x70: 0x0E keeps its other bits and takes 5 << 4 = 0x50, giving
    // 0x5E. The write frame's address is 0x80 | 0x08 = 0x88.
    lines out = printed([] { EXPECT_EQ(olvex_reg_w(13, 5, 0), 0); });
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(frames_seen(), std::vector<bytes>({{0x01, 0x08, 0x00}, {0x01, 0x88, 0x5E}, {0x01, 0x08, 0x00}}));
    EXPECT_EQ(volvex_reg_get(0, 0x08), 0x5E);

    /* a value wider than its field: the low bits are written, the read-back differs */
    vboard_clear_log();
    volvex_reg_set(0, 0x0A, 0x9F);
    // Field 16 is two bits wide at offset 5, so 9 is cut to 1 and the register becomes 0xBF. The
    // read-back is compared with the uncut 9, hence -1 although the radio kept what it was sent.
    out = printed([] { EXPECT_EQ(olvex_reg_w(16, 9, 0), -1); });
    EXPECT_EQ(out, lines{"ERROR: olvex register 16 write failed (w:9 r:1)!!"});
    EXPECT_EQ(volvex_reg_get(0, 0x0A), 0xBF) << "bits 6..5 hold 01, the rest is kept";
    EXPECT_EQ(vboard_spi_count(), 3u) << "nothing retried";

    /* a whole register: no read before the write */
    vboard_clear_log();
    out = printed([] { EXPECT_EQ(olvex_reg_w(35, 0xC4, 1), 0); });
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(frames_seen(), std::vector<bytes>({{0x02, 0x90, 0xC4}, {0x02, 0x10, 0x00}}));
}

// Field 51 and radio 2 are the first values past their ranges. The checks come before any
// transfer, so even a refused set-up leaves the bus untouched.
TEST_F(Olvex, OutOfRangeArgumentsAreRefusedSilently)
{
    open_spi();
    uint8_t v = 0x77;
    lines out = printed([&] {
        EXPECT_EQ(olvex_reg_r(51, &v, 0), -1);
        EXPECT_EQ(olvex_reg_r(0, &v, 2), -1);
        EXPECT_EQ(olvex_reg_r(0, nullptr, 0), -1);
        EXPECT_EQ(olvex_reg_w(51, 1, 0), -1);
        EXPECT_EQ(olvex_reg_w(255, 1, 1), -1);
        EXPECT_EQ(olvex_reg_w(0, 1, 2), -1);
        EXPECT_EQ(olvex_setup(2, 2, true, 1, 868100000), -1);
        EXPECT_EQ(olvex_com_r(CNX_COM_SPI, cnx_com_target(), 1, 0, nullptr), -1);
        EXPECT_EQ(olvex_com_r(CNX_COM_SPI, nullptr, 1, 0, &v), -1);
        EXPECT_EQ(olvex_com_w(CNX_COM_SPI, nullptr, 1, 0, 1), -1);
        EXPECT_EQ(olvex_spi_r(nullptr, 1, 0, &v), -1);
        EXPECT_EQ(olvex_spi_w(nullptr, 1, 0, 1), -1);
    });
    EXPECT_TRUE(out.empty());
    // A refused read must leave the caller's variable as it was.
    EXPECT_EQ(v, 0x77);
    EXPECT_EQ(vboard_spi_count(), 0u);
}

TEST_F(Olvex, UsbLinkRefusesEveryAccess)
{
    open_usb();
    const char *usb = "ERROR: USB COM type is not supported for olvex";
    uint8_t v = 0;
    lines out = printed([&] { EXPECT_EQ(olvex_reg_r(13, &v, 0), -1); });
    EXPECT_EQ(out, lines{usb});
    out = printed([&] { EXPECT_EQ(olvex_reg_w(35, 2, 0), -1); });
    // A failed whole-register write does not end the call: the read-back is still tried, and its
    // failure adds the third line.
    EXPECT_EQ(out, lines({usb, usb, "ERROR: olvex register 35 write not verified: read-back failed"}))
        << "a whole register: its write, then its read-back";
    out = printed([&] { EXPECT_EQ(olvex_reg_w(13, 2, 0), -1); });
    EXPECT_EQ(out, lines{usb}) << "a part of one: its read, then nothing";
    // 7 is neither of the link types used here, and takes the branch for an unknown type even
    // though a link is open.
    out = printed([&] { EXPECT_EQ(olvex_com_r(7, cnx_com_target(), 1, 0, &v), -1); });
    EXPECT_EQ(out, lines{"ERROR: wrong communication type (SHOULD NOT HAPPEN)"});
    EXPECT_EQ(vboard_request_count(), 0u) << "nothing reaches the MCU";
    EXPECT_EQ(volvex_reads(0) + volvex_writes(0), 0u);

    /* a set-up never sees the lock: five rounds, -1 */
    reset_sleeps();
    // The set-up ignores failed accesses on its way, so it runs through to the poll and returns -1
    // just because no lock is ever read.
    out = printed([] { EXPECT_EQ(olvex_setup(0, 0, true, 1, 868100000), -1); });
    EXPECT_EQ(sleep_log().size(), 5u);
    size_t usb_lines = 0;
    // Sorts the output into link errors, which are counted, and others, which must begin with the
    // driver's register message; rfind with position 0 is a prefix test.
    for (const auto &l : out) {
        if (l == usb)
            usb_lines++;
        else
            EXPECT_EQ(l.rfind("ERROR: olvex register ", 0), 0u) << l;
    }
    /* read 11; clock output 2; type pair 2; common settings 1 whole (2) and 12 parts;
     * frequency 3 wholes (6); five rounds of two wholes (4) and a read */
    EXPECT_EQ(usb_lines, 1u + 2 + 2 + 2 + 12 + 6 + 5 * 5);
}

TEST_F(Olvex, LinkNotOpenFailsWithoutATransfer)
{
    uint8_t v = 0x77;
    // The first pass runs with a link that was never opened, the second after an open and a close,
    // so stale state from the closed link would show.
    for (int pass = 0; pass < 2; pass++) {
        lines out = printed([&] {
            EXPECT_EQ(olvex_reg_r(5, &v, 0), -1);
            EXPECT_EQ(olvex_reg_w(13, 1, 0), -1);
        });
        EXPECT_TRUE(out.empty()) << pass;
        // Field 5 is a whole register, so the write fails without a line and the read-back
        // reports. Field 13 above ends silently at its first read.
        out = printed([&] { EXPECT_EQ(olvex_reg_w(5, 1, 0), -1); });
        EXPECT_EQ(out, lines{"ERROR: olvex register 5 write not verified: read-back failed"}) << pass;
        reset_sleeps();
        out = printed([] { EXPECT_EQ(olvex_setup(1, 0, true, 2, 868100000), -1); });
        // The five poll rounds and their pauses take place even with no link.
        EXPECT_EQ(sleep_log().size(), 5u);
        EXPECT_EQ(vboard_spi_count(), 0u) << pass;
        /* closed after an open: the same */
        open_spi();
        (void)printed([] { cnx_com_close(); });
    }
}

TEST_F(Olvex, RegisterThatDoesNotKeepItsValue)
{
    open_spi();
    volvex_reg_set(0, 0x0B, 0x44);
    volvex_register_stuck(0, 0x0B, 1);
    lines out = printed([] { EXPECT_EQ(olvex_reg_w(18, 5, 0), -1); });
    // Values are printed in decimal: 68 is the 0x44 that the register kept.
    EXPECT_EQ(out, lines{"ERROR: olvex register 18 write failed (w:5 r:68)!!"});
    EXPECT_EQ(volvex_reg_get(0, 0x0B), 0x44);
    /* the other radio and the other registers are fine */
    EXPECT_TRUE(printed([] {
                    EXPECT_EQ(olvex_reg_w(18, 5, 1), 0);
                    EXPECT_EQ(olvex_reg_w(17, 3, 0), 0);
                }).empty());
}

// A part write is three transfers, so skipping 0, 1 or 2 of them puts the fault on the read, the
// write or the read-back. The call returns -1 in all of these cases; the printed line and the
// register tell them apart.
TEST_F(Olvex, TransferFailingInsideAFieldWrite)
{
    open_spi();
    struct fail_case {
        const char *name;
        vboard_spidev_fault_kind kind;
        unsigned skip; /* transfers of the write that pass first */
        // Empty where the read fails first, and also for the short write: there the read-back
        // matches, so nothing is printed, yet the call still returns -1.
        lines want;
        size_t transfers;
        uint8_t after; /* register 0x08, from 0x0E, writing 5 into bits 6..4 */
    };
    const fail_case cases[] = {
        {"its read fails", VBOARD_SPIDEV_EIO, 0, {}, 1, 0x0E},
        {"its write is lost", VBOARD_SPIDEV_EIO, 1, {"ERROR: olvex register 13 write failed (w:5 r:0)!!"}, 3, 0x0E},
        {"its write is cut short but taken", VBOARD_SPIDEV_SHORT, 1, {}, 3, 0x5E},
        {"its read-back fails", VBOARD_SPIDEV_EIO, 2, {"ERROR: olvex register 13 write not verified: read-back failed"},
         3, 0x5E},
    };
    for (const auto &c : cases) {
        volvex_reg_set(0, 0x08, 0x0E);
        vboard_clear_log();
        // The last argument limits the fault to one transfer, so the read and write that follow in
        // the same round go through.
        vboard_spidev_fault_after(c.kind, c.skip, 1);
        lines out = printed([] { EXPECT_EQ(olvex_reg_w(13, 5, 0), -1); });
        EXPECT_EQ(out, c.want) << c.name;
        EXPECT_EQ(volvex_reg_get(0, 0x08), c.after) << c.name;
        /* EIO transfers are not logged: count what reached the node */
        if (c.kind == VBOARD_SPIDEV_SHORT) {
            EXPECT_EQ(vboard_spi_count(), c.transfers) << c.name;
        }
        /* what the radio holds is what the next read says, and a new write goes through */
        uint8_t v = 0xEE;
        ASSERT_EQ(olvex_reg_r(13, &v, 0), 0) << c.name;
        // 0x0E gives 0 and 0x5E gives 5, so the driver reports the radio's real content and not
        // the value it last tried to write.
        EXPECT_EQ(v, (c.after >> 4) & 7) << c.name;
        EXPECT_TRUE(printed([] { EXPECT_EQ(olvex_reg_w(13, 6, 0), 0); }).empty()) << c.name;
        // Both possible contents, 0x0E and 0x5E, have the same bits outside the field, so writing
        // 6 ends at 0x6E either way.
        EXPECT_EQ(volvex_reg_get(0, 0x08), 0x6E) << c.name;
    }
}

struct setup_case {
    const char *name;
    uint8_t radio, clkout;
    bool enable;
    int type;
    uint32_t hz;
    // The rows for type 2 are hz / 4 MHz: 868.1 MHz gives 217.025, so n = 217 and 0.025 * 65536 =
    // 1638 = 6 * 256 + 102. Those for type 1 fit hz / 2 MHz with n cut to eight bits: 434.05 gives
    // 434 - 256 = 178 and 3276 = 12 * 256 + 204. Fractions are rounded down.
    uint8_t n, hi, lo; /* frequency word */
};

TEST_F(Olvex, SetUpSequences)
{
    open_spi();
    const setup_case cases[] = {
        {"type 1, disabled, drives the clock", 0, 0, false, 1, 868100000, 0, 0, 0},
        {"type 3, disabled", 1, 0, false, 3, 868100000, 0, 0, 0},
        {"type 2, disabled, clock elsewhere", 1, 0, false, 2, 433175000, 0, 0, 0},
        {"type 1 at 868.1 MHz", 0, 0, true, 1, 868100000, 178, 12, 204},
        {"type 2 at 868.1 MHz", 1, 0, true, 2, 868100000, 217, 6, 102},
        {"type 2 at 433.175 MHz", 0, 1, true, 2, 433175000, 108, 75, 51},
        {"type 1 at 902.3 MHz", 1, 1, true, 1, 902300000, 195, 38, 102},
        {"type 3, enabled", 0, 0, true, 3, 868100000, 0, 0, 0},
    };
    for (const auto &c : cases) {
        volvex_attach();
        /* what the radio holds before: other bits that the part writes keep */
        uint8_t image[128];
        for (int a = 0; a < 128; a++) {
            // 29 is odd, so the 128 registers get 128 different bytes and a merge with the wrong
            // register shows. Register 0x08 starts as 0xEB; field 14 = 14 makes it 0xEE, then
            // field 13 = 2 makes it 0xAE.
            image[a] = static_cast<uint8_t>(a * 29 + 3);
            volvex_reg_set(c.radio, static_cast<uint8_t>(a), image[a]);
        }
        vboard_clear_log();
        reset_sleeps();
        lines out = printed([&] { EXPECT_EQ(olvex_setup(c.radio, c.clkout, c.enable, c.type, c.hz), 0) << c.name; });
        EXPECT_TRUE(out.empty()) << c.name << ::testing::PrintToString(out);
        // One round is expected, since the freshly attached radio locks at its first attempt; for
        // a disabled radio the count has no effect.
        const auto ops = setup_ops(c.radio, c.clkout, c.enable, c.type, c.n, c.hi, c.lo, 1);
        EXPECT_EQ(frames_seen(), frames_for(ops, c.radio, image)) << c.name;
        if (c.enable) {
            EXPECT_EQ(volvex_reg_get(c.radio, 0x01), c.n) << c.name;
            EXPECT_EQ(volvex_reg_get(c.radio, 0x02), c.hi) << c.name;
            EXPECT_EQ(volvex_reg_get(c.radio, 0x03), c.lo) << c.name;
            EXPECT_EQ(volvex_reg_get(c.radio, 0x00), 3) << c.name;
            /* one pause, after the two writes of field 0 and before the lock read */
            ASSERT_EQ(sleep_log().size(), 1u) << c.name;
            EXPECT_EQ(sleep_log()[0].ns, kOneMs) << c.name;
            // The log notes how many transfers preceded the pause. All but one did, and the one
            // left is the lock read.
            EXPECT_EQ(sleep_log()[0].spi_before, vboard_spi_count() - 1) << c.name;
        } else {
            EXPECT_TRUE(sleep_log().empty()) << c.name;
            EXPECT_EQ(volvex_lock_attempts(c.radio), 0u) << c.name;
        }
        EXPECT_EQ(volvex_reads(1 - c.radio) + volvex_writes(1 - c.radio), 0u) << c.name << ": the other radio";
    }
}

TEST_F(Olvex, LockPollMakesAtMostFiveAttempts)
{
    open_spi();
    const struct {
        int lock_after;
        int result;
        // Rounds are capped at 5, so a radio that would lock at its sixth attempt gives the same
        // result as one that never locks, entered as -1.
        int rounds;
    } cases[] = {{1, 0, 1}, {3, 0, 3}, {5, 0, 5}, {6, -1, 5}, {-1, -1, 5}};
    for (const auto &c : cases) {
        volvex_attach();
        volvex_lock_after(0, c.lock_after);
        uint8_t image[128] = {};
        vboard_clear_log();
        reset_sleeps();
        lines out = printed([&] { EXPECT_EQ(olvex_setup(0, 0, true, 1, 868100000), c.result) << c.lock_after; });
        EXPECT_TRUE(out.empty()) << c.lock_after << ": no line of its own when the lock never comes";
        EXPECT_EQ(frames_seen(), frames_for(setup_ops(0, 0, true, 1, 178, 12, 204, c.rounds), 0, image))
            << c.lock_after;
        // The radio counts one attempt per round, for the pair of writes 1 and 3 to register 0x00.
        EXPECT_EQ(volvex_lock_attempts(0), static_cast<unsigned>(c.rounds)) << c.lock_after;
        EXPECT_EQ(sleep_log().size(), static_cast<size_t>(c.rounds)) << c.lock_after;
        for (const auto &s : sleep_log())
            EXPECT_EQ(s.ns, kOneMs);
        EXPECT_EQ(volvex_reg_get(0, 0x00), 3) << "field 0 keeps the value of the last attempt";
    }
}

TEST_F(Olvex, SetUpGoesOnPastAFailedWriteAndTheNextSetUpIsClean)
{
    open_spi();
    uint8_t image[128] = {};
    const auto ops = setup_ops(0, 0, true, 1, 178, 12, 204, 1);
    const auto all = frames_for(ops, 0, image);
    /* the write of field 18 (register 0x0B, whole) is lost */
    size_t at = 0;
    while (all[at] != bytes({0x01, 0x8B, 0x05}))
        at++;
    vboard_spidev_fault_after(VBOARD_SPIDEV_EIO, static_cast<unsigned>(at), 1);
    lines out = printed([] { EXPECT_EQ(olvex_setup(0, 0, true, 1, 868100000), -1) << "locked, but not as asked"; });
    EXPECT_EQ(out, lines{"ERROR: olvex register 18 write failed (w:5 r:0)!!"});
    EXPECT_EQ(volvex_reg_get(0, 0x0B), 0) << "left as the failed write left it";
    EXPECT_EQ(volvex_reg_get(0, 0x03), 204) << "the rest of the sequence ran";

    /* a set-up again on the same link puts it right */
    std::fill(image, image + 128, 0);
    for (int a = 0; a < 128; a++)
        image[a] = volvex_reg_get(0, static_cast<uint8_t>(a)) & static_cast<uint8_t>(a == 0x11 ? ~VOLVEX_LOCK_BIT : 0xFF);
    vboard_clear_log();
    out = printed([] { EXPECT_EQ(olvex_setup(0, 0, true, 1, 868100000), 0); });
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(frames_seen(), frames_for(ops, 0, image));
    EXPECT_EQ(volvex_reg_get(0, 0x0B), 5);

    /* the lock read fails once: the attempt counts as lost and the next one locks */
    volvex_attach();
    std::fill(image, image + 128, 0);
    const size_t before_poll = frames_for(setup_ops(0, 0, true, 1, 178, 12, 204, 0), 0, image).size();
    vboard_clear_log();
    vboard_spidev_fault_after(VBOARD_SPIDEV_EIO, static_cast<unsigned>(before_poll + 4), 1);
    reset_sleeps();
    out = printed([] { EXPECT_EQ(olvex_setup(0, 0, true, 1, 868100000), 0); });
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(sleep_log().size(), 2u);
    EXPECT_EQ(volvex_lock_attempts(0), 2u);
}

} // namespace

namespace {

/* A set-up is done only when every one of its writes went through: a
 * register that drops its write leaves the radio on other settings, lock or
 * not, and the call says so while still running the whole sequence. */
TEST_F(Olvex, SetUpWithAWriteThatDoesNotReadBackFails)
{
    open_spi();
    const struct {
        const char *name;
        bool enable;
        uint8_t reg, held; /* the register that keeps its value, and that value */
        const char *line;
    } cases[] = {
        {"frequency word, integer part", true, 0x01, 80, "ERROR: olvex register 5 write failed (w:178 r:80)!!"},
        {"fraction, low byte", true, 0x03, 7, "ERROR: olvex register 7 write failed (w:204 r:7)!!"},
        {"clock output, disabled", false, 0x10, 9, "ERROR: olvex register 35 write failed (w:2 r:9)!!"},
    };
    for (const auto &c : cases) {
        volvex_attach();
        uint8_t image[128] = {};
        image[c.reg] = c.held;
        volvex_reg_set(0, c.reg, c.held);
        volvex_register_stuck(0, c.reg, 1);
        vboard_clear_log();
        lines out = printed([&] { EXPECT_EQ(olvex_setup(0, 0, c.enable, 1, 868100000), -1) << c.name; });
        EXPECT_EQ(out, lines{c.line}) << c.name;
        /* every write of the sequence went out, in order, the poll included */
        EXPECT_EQ(frames_seen(), frames_for(setup_ops(0, 0, c.enable, 1, 178, 12, 204, 1), 0, image)) << c.name;
        EXPECT_EQ(volvex_reg_get(0, c.reg), c.held) << c.name;
        volvex_register_stuck(0, c.reg, 0);
    }
}

TEST_F(Olvex, DisabledSetUpOnALinkNotOpenFails)
{
    lines out = printed([] { EXPECT_EQ(olvex_setup(0, 0, false, 1, 868100000), -1); });
    EXPECT_EQ(out, lines{"ERROR: olvex register 35 write not verified: read-back failed"});
    out = printed([] { EXPECT_EQ(olvex_setup(1, 0, false, 3, 868100000), -1); });
    EXPECT_EQ(out, lines{"ERROR: olvex register 35 write not verified: read-back failed"});
    EXPECT_EQ(vboard_spi_count(), 0u);
}

TEST_F(Olvex, LockAfterALostPollWriteCountsOnlyFromTheNextAttempt)
{
    open_spi();
    uint8_t image[128] = {};
    const size_t before_poll = frames_for(setup_ops(0, 0, true, 1, 178, 12, 204, 0), 0, image).size();
    vboard_clear_log();
    reset_sleeps();
    /* the first write of field 0 (1) is lost; its read-back tells */
    vboard_spidev_fault_after(VBOARD_SPIDEV_EIO, static_cast<unsigned>(before_poll), 1);
    lines out = printed([] { EXPECT_EQ(olvex_setup(0, 0, true, 1, 868100000), 0); });
    EXPECT_EQ(out, lines{"ERROR: olvex register 0 write failed (w:1 r:0)!!"});
    EXPECT_EQ(sleep_log().size(), 2u) << "a second attempt, whose writes went through";
    EXPECT_EQ(volvex_reg_get(0, 0x00), 3);
}

} // namespace
