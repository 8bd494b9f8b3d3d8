/*
 * The kesto's driver on both roads against the virtual kesto: connect,
 * status, patch image, calibration, set-up, receiver tuning,
 * listen-before-talk and spectral scans; the frames of each, the lines of
 * each failure and what the next call sees.
 */
#include "kesto_fixture.h"

#include <chrono>
#include <cstring>
#include <functional>

using namespace melvo_test;

namespace {

// Builds the frame a register write must put on the wire: 0x0D, the address high byte first, then
// the data. reg_w(0x0610, {0x10}) gives 0D 06 10 10. One frame can carry several registers: a
// patch word goes out as four data bytes after a single address.
bytes reg_w(uint16_t address, const bytes &data)
{
    bytes f(3 + data.size());
    f[0] = 0x0D;
    f[1] = static_cast<uint8_t>(address >> 8);
    f[2] = static_cast<uint8_t>(address);
    for (size_t i = 0; i < data.size(); i++)
        f[3 + i] = data[i];
    return f;
}

// Builds the frame of a register read: 0x1D, the address high byte first, then one zero byte and
// one more zero for each register read. A read of n registers is therefore 4 + n bytes long, so
// the 15 version registers make 19. Leaving out the extra zero byte would make the expected frames
// one byte short.
bytes reg_r(uint16_t address, size_t registers)
{
    bytes f(4 + registers, 0);
    f[0] = 0x1D;
    f[1] = static_cast<uint8_t>(address >> 8);
    f[2] = static_cast<uint8_t>(address);
    return f;
}

const bytes kStatusRead = {0xC0, 0x00};
const bytes kStandby = {0x80, 0x00};
const bytes kVersionRead = reg_r(0x0320, 15);

/* The frames of a whole patch load, in order. */
std::vector<bytes> load_frames()
{
    // The frames fall into three groups: standby, status and version; then the image between its
    // two writes to 0x0610, closed by 0xD9; then the version again. That is 4 + KESTO_PRAM_SIZE +
    // 3 frames, and the vkesto_fail offsets in the load tests count along this list.
    std::vector<bytes> f = {kStandby, kStatusRead, kVersionRead, reg_w(0x0610, {0x10})};
    for (unsigned i = 0; i < KESTO_PRAM_SIZE; i++) {
        const uint32_t w = pram[i];
        // Each 32-bit word takes four register addresses and goes out high byte first. Word 0
        // lands at 0x8000 to 0x8003, word 100 starts at 0x8190 and word 385 at 0x8604.
        f.push_back(reg_w(static_cast<uint16_t>(0x8000 + 4 * i),
                          {static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 8),
                           static_cast<uint8_t>(w)}));
    }
    f.push_back(reg_w(0x0610, {0x00}));
    f.push_back({0xD9});
    f.push_back(kVersionRead);
    return f;
}

// The eight frames of kesto_set_rx_params(868100000, 4), in order. The four bytes after 0x86
// follow from the frequency: 868100000 * 1.048576 = 910268825.6, cut to 910268825 = 0x36419999.
// The bandwidth first matters in the sixth frame, so the first five are what an unknown bandwidth
// still issues.
const std::vector<bytes> kRxFrames868 = {
    reg_w(0x089B, {0x00}),
    {0xC1},
    {0x86, 0x36, 0x41, 0x99, 0x99},
    reg_w(0x089B, {0x14}),
    {0x8A, 0x00},
    {0x8B, 0x00, 0x14, 0x00, 0x00, 0x0A, 0x02, 0xE9, 0x0F},
    {0x8C, 0x00, 0x20, 0x05, 0x20, 0x00, 0x01, 0xFF, 0x00, 0x00},
    {0x82, 0xFF, 0xFF, 0xFF},
};

const char *const kWriteLine = "ERROR: COM ERROR DURING KESTO RADIO REGISTER WRITE";
const char *const kReadLine = "ERROR: COM ERROR DURING KESTO RADIO REGISTER READ";

// Runs each TEST_P below once per road, with GetParam() naming the road. Tests that hold for one
// road only, or need no second run, use KestoBoard directly and choose the road themselves.
// Expected failure lines are built with transport_failed(GetParam()), because what the transport
// prints before the driver's own line depends on the road.
class Kesto : public KestoBoard, public ::testing::WithParamInterface<road> {};

/* ------------------------------------------------------------ link, status */

TEST_F(KestoBoard, ConnectOverSpiNeedsAPathOverUsbNot)
{
    // The kesto is started but not connected, so the first calls meet a closed link. Type 0 is SPI
    // and needs a path; type 1 is USB and takes a null one, after the concentrator has been
    // opened.
    start_kesto();
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_connect(0, nullptr), -1); }),
              lines({"ERROR: kesto_connect: unspecified COM path to connect to kesto radio"}));
    /* the link was not touched: still not connected */
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_disconnect(), -1); }), lines({"ERROR: kesto_com_close: kesto not connected"}));
    open_concentrator();
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_connect(1, nullptr), 0); }), lines{});
    uint8_t s = 0;
    EXPECT_EQ(kesto_get_status(&s), 0);
    EXPECT_EQ(kesto_disconnect(), 0);
    // A type that is neither 0 nor 1 is refused even with a usable path, and the refusal must
    // leave nothing half open: the SPI connect right after it has to succeed.
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_connect(3, "/dev/spidev0.1"), -1); }),
              lines({"ERROR: kesto_com_open: wrong COM type"}));
    EXPECT_EQ(kesto_connect(0, kKestoNode), 0);
    EXPECT_EQ(kesto_get_status(&s), 0);
}

TEST_P(Kesto, StatusIsTheMaskedByteAndAFailedReadSaysSo)
{
    // The three status bytes used here fix the mask at 0x7E: 0xA3 reads as 0x22, 0x81 as 0x00 and
    // 0xFF as 0x7E. Bits 7 and 0 of the raw byte therefore never reach the caller.
    connect(GetParam());
    uint8_t s = 0xEE;
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_get_status(&s), 0); }), lines{});
    EXPECT_EQ(s, 0x22) << "0xA3 under the mask";
    EXPECT_EQ(frames(), std::vector<bytes>({kStatusRead}));
    EXPECT_EQ(kesto_check_status(0x22), 0);

    vkesto_fail(0, 1);
    // The value 0xEE cannot come out of the mask, so finding 0x00 afterwards proves that a failed
    // read clears the caller's byte instead of leaving it alone.
    s = 0xEE;
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_get_status(&s), -1); }),
              concat(transport_failed(GetParam()), {kReadLine}));
    EXPECT_EQ(s, 0x00);
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_get_status(nullptr), -1); }), lines{});

    // After a failed read the check still compares, and reports got:0x00. That is the same text a
    // chip really answering 0x00 gives, as the 0x81 case shows; only the read error line before it
    // tells the two apart.
    vkesto_fail(0, 1);
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_check_status(0x22), -1); }),
              concat(transport_failed(GetParam()),
                     {kReadLine, "ERROR: kesto_check_status: KESTO status is not as expected: got:0x00 expected:0x22"}));
    vkesto_set_status(0x81);
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_check_status(0x22), -1); }),
              lines({"ERROR: kesto_check_status: KESTO status is not as expected: got:0x00 expected:0x22"}));
    vkesto_set_status(0xFF);
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_check_status(0x22), -1); }),
              lines({"ERROR: kesto_check_status: KESTO status is not as expected: got:0x7E expected:0x22"}));
}

TEST_P(Kesto, RegisterCommandsPrintTheirLineOnFailure)
{
    // The opcode is passed on its own and the buffer starts with the address. For a read the
    // buffer also holds the zero byte and room for the answer, so one register takes four bytes.
    connect(GetParam());
    const bytes w = {0x08, 0xAC, 0xCB};
    uint8_t r[4] = {0x07, 0xCD, 0, 0};
    // Null data is refused without a line and without using the link, so neither call uses up one
    // of the two failures armed below.
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_reg_w(0x0D, nullptr, 0), -1); }), lines{});
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_reg_r(0x1D, nullptr, 0), -1); }), lines{});
    // Two failures in a row, one for the write and one for the read. The write that follows must
    // then succeed, which shows that a failed command leaves the link usable.
    vkesto_fail(0, 2);
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_reg_w(0x0D, w.data(), 3), -1); }),
              concat(transport_failed(GetParam()), {kWriteLine}));
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_reg_r(0x1D, r, 4), -1); }),
              concat(transport_failed(GetParam()), {kReadLine}));
    EXPECT_EQ(kesto_reg_w(0x0D, w.data(), 3), 0);
    EXPECT_EQ(vkesto_reg_get(0x08AC), 0xCB);
}

/* ------------------------------------------------------------- the version */

TEST_P(Kesto, VersionIsReadFromRegister0x0320)
{
    connect(GetParam());
    char v[KESTO_VERSION_SIZE];
    // Filling the buffer first makes the terminator check mean something: the zero at index 16 can
    // only have been written by the call.
    memset(v, 'x', sizeof v);
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_pram_get_version(v), 0); }), lines{});
    EXPECT_STREQ(v, VKESTO_VERSION_ROM);
    EXPECT_EQ(v[16], '\0');
    EXPECT_EQ(frames(), std::vector<bytes>({kVersionRead}));
    EXPECT_EQ(kVersionRead.size(), 19u) << "address, one zero byte, 15 registers";

    /* a short text ends at its first zero */
    vkesto_reg_set(0x0325, 0x00);
    EXPECT_EQ(kesto_pram_get_version(v), 0);
    EXPECT_STREQ(v, "KESTO");
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_pram_get_version(nullptr), -1); }), lines{});

    // The caller's text survives a failed read, unlike the status byte, which is cleared. A caller
    // must go by the return value, since the buffer may still hold an older version.
    vkesto_fail(0, 1);
    strcpy(v, "unchanged");
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_pram_get_version(v), -1); }),
              concat(transport_failed(GetParam()), {kReadLine, "ERROR: failed to read KESTO PRAM version"}));
    EXPECT_STREQ(v, "unchanged");
}

/* ------------------------------------------------------------- patch image */

TEST(KestoImage, TableStartsWithTheKnownWords)
{
    // Guards the table itself, with no chip involved: a table shifted or cut at its start would be
    // caught here and not only as a version mismatch. The version string is the four characters
    // that kesto_load_pram compares with the end of the chip's text.
    EXPECT_EQ(pram[0], 0x00337FE1u);
    EXPECT_EQ(pram[1], 0x00337FDBu);
    EXPECT_EQ(pram[2], 0x00337FD5u);
    EXPECT_STREQ(kesto_pram_version_string, "2D06");
}

TEST_P(Kesto, LoadWritesTheWholeImageAndChecksTheVersion)
{
    // The version is printed twice, before and after the image, and the change from the ROM text
    // to the patched one is how the load knows that the chip took the patch.
    connect(GetParam());
    const lines out = printed([] { EXPECT_EQ(kesto_load_pram(), 0); });
    EXPECT_EQ(out, lines({"KESTO: PRAM version: " VKESTO_VERSION_ROM, "KESTO: PRAM version: " VKESTO_VERSION_PATCHED}));
    EXPECT_TRUE(vkesto_patched());
    const std::vector<bytes> want = load_frames();
    EXPECT_EQ(frames(), want);
    EXPECT_EQ(exchanges(), want.size()) << "single mode: 392 exchanges";
    // Word 0 is 0x00337FE1, so the four registers from 0x8000 must hold 00 33 7F E1. This checks
    // the byte order at the chip, apart from the frames built by load_frames.
    EXPECT_EQ(vkesto_reg_get(0x8000), 0x00);
    EXPECT_EQ(vkesto_reg_get(0x8001), 0x33);
    EXPECT_EQ(vkesto_reg_get(0x8002), 0x7F);
    EXPECT_EQ(vkesto_reg_get(0x8003), 0xE1);
}

TEST_P(Kesto, LoadRefusesAChipNotInStandby)
{
    // The status is checked before anything is written to the patch area, so a chip in the wrong
    // state sees just the standby command and the status read.
    connect(GetParam());
    vkesto_set_status(0x00);
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_load_pram(), -1); }),
              lines({"ERROR: kesto_check_status: KESTO status is not as expected: got:0x00 expected:0x22",
                     "ERROR: kesto_load_pram: KESTO status error"}));
    EXPECT_EQ(frames(), std::vector<bytes>({kStandby, kStatusRead}));
}

TEST_P(Kesto, LoadWhoseStandbyFailsStopsAtTheStatus)
{
    // Both the standby write and the status read fail. The load does not stop at the failed
    // standby command: it prints that line, goes on to the status and returns from there.
    // kesto_setup differs, as it returns at a failed standby.
    connect(GetParam());
    vkesto_fail(0, 2);
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_load_pram(), -1); }),
              concat(concat(transport_failed(GetParam()), {kWriteLine}),
                     concat(transport_failed(GetParam()),
                            {kReadLine,
                             "ERROR: kesto_check_status: KESTO status is not as expected: got:0x00 expected:0x22",
                             "ERROR: kesto_load_pram: KESTO status error"})));
}

TEST_P(Kesto, VersionReadFailingBeforeOrAfterTheLoad)
{
    connect(GetParam());
    const lines fail = concat(transport_failed(GetParam()),
                              {kReadLine, "ERROR: failed to read KESTO PRAM version",
                               "ERROR: kesto_load_pram: KESTO failed to get pram version"});
    // The first argument of vkesto_fail is the number of kesto frames let through before the
    // failure, and the second is how many then fail. Here 2 passes standby and status and hits the
    // version read.
    vkesto_fail(2, 1); /* standby, status, then the version */
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_load_pram(), -1); }), fail);
    EXPECT_EQ(frames().size(), 3u) << "the failed read crossed, nothing after it";

    clear_logs();
    // Three opening frames, the image, and three more for the two writes to 0x0610 and the 0xD9
    // let through 392 frames with 386 words, so the failure hits the last one, the second version
    // read.
    vkesto_fail(3 + KESTO_PRAM_SIZE + 3, 1); /* the version after the image */
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_load_pram(), -1); }),
              concat({"KESTO: PRAM version: " VKESTO_VERSION_ROM}, fail));
    EXPECT_TRUE(vkesto_patched()) << "the chip took the patch; only its version went unread";
}

TEST_P(Kesto, LoadCutShortMidImageLeavesPatchControlOnAndTheNextLoadMends)
{
    connect(GetParam());
    // Four frames come before the image: standby, status, version and patch control on. Letting 4
    // + 100 through passes words 0 to 99 and fails word 100, the 105th frame, which frames()
    // counts as well.
    vkesto_fail(4 + 100, 1); /* word 100 */
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_load_pram(), -1); }),
              concat({"KESTO: PRAM version: " VKESTO_VERSION_ROM}, concat(transport_failed(GetParam()), {kWriteLine})));
    EXPECT_EQ(frames().size(), 4u + 101u) << "nothing after the failed word";
    EXPECT_EQ(vkesto_reg_get(0x0610), 0x10) << "not reset";
    EXPECT_FALSE(vkesto_patched());

    /* the next call on the same link: a whole load */
    clear_logs();
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_load_pram(), 0); }),
              lines({"KESTO: PRAM version: " VKESTO_VERSION_ROM, "KESTO: PRAM version: " VKESTO_VERSION_PATCHED}));
    EXPECT_EQ(frames(), load_frames());
}

TEST_P(Kesto, AnImageOtherThanTheChipsShowsAsAMismatch)
{
    connect(GetParam());
    uint32_t other[KESTO_PRAM_SIZE];
    memcpy(other, pram, sizeof other);
    // One changed bit in the last word is enough: the virtual chip compares what it received with
    // its own image and keeps the ROM version text if they differ. The load itself has no failed
    // transfer, so the version check is what turns this into an error.
    other[385] ^= 0x00010000;
    vkesto_set_image(other, KESTO_PRAM_SIZE);
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_load_pram(), -1); }),
              lines({"KESTO: PRAM version: " VKESTO_VERSION_ROM, "KESTO: PRAM version: " VKESTO_VERSION_ROM,
                     "ERROR: KESTO PRAM version mismatch (got:1A00 expected:2D06)"}));
}

TEST_P(Kesto, OnlyTheLastFourCharactersOfTheVersionCount)
{
    connect(GetParam());
    // A first good load leaves the chip patched. Its version registers are then overwritten by
    // hand with 15 characters of which only the last four, 2D06, match what the driver expects.
    ASSERT_EQ(kesto_load_pram(), 0);
    const char *text = "0123456789A2D06";
    for (size_t i = 0; i < 15; i++)
        vkesto_reg_set(static_cast<uint16_t>(0x0320 + i), static_cast<uint8_t>(text[i]));
    /* the chip keeps its version text through a second load */
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_load_pram(), 0); }),
              lines({"KESTO: PRAM version: 0123456789A2D06", "KESTO: PRAM version: " VKESTO_VERSION_PATCHED}));
    // With no image to compare against, the virtual chip does not put its patched text back during
    // the load. The four characters set at offsets 11 to 14 therefore reach the driver, and 2D07
    // is refused.
    vkesto_set_image(nullptr, 0);
    vkesto_reg_set(0x0320 + 11, '2');
    vkesto_reg_set(0x0320 + 12, 'D');
    vkesto_reg_set(0x0320 + 13, '0');
    vkesto_reg_set(0x0320 + 14, '7');
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_load_pram(), -1); }).back(),
              "ERROR: KESTO PRAM version mismatch (got:2D07 expected:2D06)");
}

/* ------------------------------------------------------------ calibration */

TEST_F(KestoBoard, CalibrationBandsAndTheirEdges)
{
    // The tests at the edges show bands that are open: 430000000 and 440000000 are refused while
    // 430000001 and 439999999 pass. Each accepted band sends its own pair of bytes after 0x98. The
    // frequency is judged after the status read, so a refused one still puts that single frame on
    // the wire.
    connect(road::usb);
    const struct {
        uint32_t freq;
        int low, high; /* -1: refused */
    } cases[] = {
        {430000000, -1, -1},   {430000001, 0x6B, 0x6F}, {439999999, 0x6B, 0x6F}, {440000000, -1, -1},
        {470000001, 0x75, 0x81}, {509999999, 0x75, 0x81}, {510000000, -1, -1},    {779000001, 0xC1, 0xC5},
        {786999999, 0xC1, 0xC5}, {787000000, -1, -1},    {863000001, 0xD7, 0xDB}, {868100000, 0xD7, 0xDB},
        {870000000, -1, -1},   {902000001, 0xE1, 0xE9}, {927999999, 0xE1, 0xE9}, {928000000, -1, -1},
        {0, -1, -1},           {4294967295u, -1, -1},
    };
    for (const auto &c : cases) {
        clear_logs();
        const lines out = printed([&] { EXPECT_EQ(kesto_calibrate(c.freq), c.low < 0 ? -1 : 0) << c.freq; });
        if (c.low < 0) {
            EXPECT_EQ(out, lines({"ERROR: failed to calibrate kesto radio, frequency range not supported (" +
                                  std::to_string(c.freq) + ")"}));
            EXPECT_EQ(frames(), std::vector<bytes>({kStatusRead})) << c.freq;
        } else {
            EXPECT_EQ(out, lines{}) << c.freq;
            // An accepted frequency takes three exchanges: status, the 0x98 command with the
            // band's pair, and the 0x17 read that tells whether the calibration went well.
            const std::vector<bytes> want = {
                kStatusRead, {0x98, static_cast<uint8_t>(c.low), static_cast<uint8_t>(c.high)}, {0x17, 0, 0, 0}};
            EXPECT_EQ(frames(), want) << c.freq;
        }
    }
}

TEST_P(Kesto, CalibrationErrorAndFailedSteps)
{
    connect(GetParam());
    // Here each transfer succeeds and the chip itself reports the error, so the driver's own line
    // stands alone with no transport line before it.
    vkesto_set_calibration_error(1);
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_calibrate(868100000), -1); }),
              lines({"ERROR: kesto Image Calibration Error"}));
    vkesto_set_calibration_error(0);
    const struct {
        unsigned after;
        lines tail;
        size_t frames;
    } steps[] = {{0, {kReadLine}, 0}, {1, {kWriteLine}, 1}, {2, {kReadLine}, 2}};
    // Each step fails once, and the line shows whether it was a read or a write. The row with
    // after 1 hits the 0x98 command, a write; the other two hit reads.
    for (const auto &s : steps) {
        clear_logs();
        vkesto_fail(s.after, 1);
        EXPECT_EQ(printed([] { EXPECT_EQ(kesto_calibrate(868100000), -1); }),
                  concat(transport_failed(GetParam()), s.tail))
            << s.after;
        // vkesto_frame_count leaves the failed frame out: a failure at step 1 gives 1. The list
        // from frames() does include it, so the two numbers are not interchangeable in an
        // expectation.
        EXPECT_EQ(vkesto_frame_count(), s.frames);
    }
    EXPECT_EQ(kesto_calibrate(868100000), 0);
}

TEST_P(Kesto, CalibrationWaitsForTheChip)
{
    connect(GetParam());
    const auto t0 = std::chrono::steady_clock::now();
    // A lower bound of 10 ms only. An upper one would make the test depend on how busy the machine
    // is.
    ASSERT_EQ(kesto_calibrate(915000000), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(10));
}

/* ----------------------------------------------------------------- set-up */

TEST_P(Kesto, SetupFramesAndFailures)
{
    // Set-up is four frames: standby, status, 0x8F with its two bytes, and 0xCB written to 0x08AC.
    // A wrong status stops it after the second.
    connect(GetParam());
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_setup(), 0); }), lines{});
    const std::vector<bytes> want = {kStandby, kStatusRead, {0x8F, 0x80, 0x80}, reg_w(0x08AC, {0xCB})};
    EXPECT_EQ(frames(), want);
    EXPECT_EQ(vkesto_reg_get(0x08AC), 0xCB);

    vkesto_set_status(0x02);
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_setup(), -1); }),
              lines({"ERROR: kesto_check_status: KESTO status is not as expected: got:0x02 expected:0x22"}));
    vkesto_set_status(0xA3);
    // Offset 1 is missing because that frame is the status read, which would print the read lines
    // instead of the write line expected here. Each armed failure is used up by its own call, so
    // the last kesto_setup succeeds.
    for (unsigned after : {0u, 2u, 3u}) {
        vkesto_fail(after, 1);
        EXPECT_EQ(printed([] { EXPECT_EQ(kesto_setup(), -1); }), concat(transport_failed(GetParam()), {kWriteLine}))
            << after;
    }
    EXPECT_EQ(kesto_setup(), 0);
}

/* --------------------------------------------------------- receiver tuning */

TEST_P(Kesto, RxParamsSendTheTuningSequence)
{
    connect(GetParam());
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_set_rx_params(868100000, 4), 0); }), lines{});
    EXPECT_EQ(frames(), kRxFrames868);
    // Over USB the eight commands are collected and sent as one board request whose records are
    // numbered 0 to 7. Over SPI each command is its own transfer, giving eight. The chip must see
    // the same frames either way.
    if (GetParam() == road::usb) {
        EXPECT_EQ(vboard_request_count(), 1u) << "one MCU exchange";
        const auto rec = kesto_records();
        for (size_t i = 0; i < rec.size(); i++)
            EXPECT_EQ(rec[i].id, i);
        /* single mode again, counter at 0 */
        uint8_t s = 0;
        EXPECT_EQ(kesto_get_status(&s), 0);
        EXPECT_EQ(kesto_records().back().id, 0);
    } else {
        EXPECT_EQ(exchanges(), 8u);
    }
    EXPECT_EQ(vkesto_reg_get(0x089B), 0x14);

    clear_logs();
    // A second frequency and bandwidth show which bytes vary: 915000000 * 1.048576 = 959447040 =
    // 0x39300000 exactly, and byte 5 of the 0x8B frame goes from 0x0A for bandwidth 4 to 0x09 for
    // bandwidth 5.
    ASSERT_EQ(kesto_set_rx_params(915000000, 5), 0);
    const auto f = frames();
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f[2], bytes({0x86, 0x39, 0x30, 0x00, 0x00}));
    EXPECT_EQ(f[5][5], 0x09);
}

TEST_P(Kesto, RxParamsWithAnUnknownBandwidthStopAfterFourCommandsInBulkMode)
{
    // The bandwidth is looked at only after five commands have been issued, and the early return
    // skips the flush. What that means depends on the road: over SPI the five are already at the
    // chip, over USB they stay queued and block single transfers.
    connect(GetParam());
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_set_rx_params(868100000, 6), -1); }),
              lines({"ERROR: kesto_set_rx_params: Cannot configure kesto for bandwidth 6"}));
    const std::vector<bytes> issued(kRxFrames868.begin(), kRxFrames868.begin() + 5);
    if (GetParam() == road::spi) {
        EXPECT_EQ(frames(), issued) << "each went out as it was issued";
        return;
    }
    /* over USB: nothing sent, the five records wait in the shared buffer and
     * the transport stays in bulk mode */
    EXPECT_EQ(vboard_request_count(), 0u);
    EXPECT_EQ(mcu_spi_bulk_buffer()->count, 5);
    uint8_t s = 0;
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_get_status(&s), -1); }),
              lines({"ERROR: USB READ BURST FAILURE - bulk mode is enabled", kReadLine}));
    /* the caller recovers with a flush, which sends what was issued */
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_flush(), 0); }), lines{});
    EXPECT_EQ(frames(), issued);
    EXPECT_EQ(kesto_get_status(&s), 0);
    EXPECT_EQ(kesto_set_rx_params(868100000, 4), 0);
}

TEST_F(KestoBoard, RxParamsLeftInBulkModeAreSentByTheConcentratorsNextFlush)
{
    // The kesto and the concentrator queue into one buffer, so a flush by either sends what the
    // other left there. The single request carries six records: the kesto's five and the
    // concentrator's one.
    connect(road::usb);
    ASSERT_EQ(kesto_set_rx_params(868100000, 7), -1);
    ASSERT_EQ(cnx_com_set_write_mode(1), 0);
    ASSERT_EQ(cnx_com_w(0, 0x0200, 0x01), 0);
    EXPECT_EQ(printed([] { EXPECT_EQ(cnx_com_flush(), 0); }), lines{});
    size_t others = 0;
    EXPECT_EQ(kesto_records(&others).size(), 5u);
    EXPECT_EQ(others, 1u);
    EXPECT_EQ(vboard_request_count(), 1u);
}

TEST_F(KestoBoard, RxParamsWhoseFlushFailsReturnToSingleMode)
{
    connect(road::usb);
    // The failure counts kesto frames, not board requests, so offset 6 falls inside the single
    // bulk request and is reported as record 6.
    vkesto_fail(6, 1); /* the 0x8C record */
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_set_rx_params(868100000, 4), -1); }),
              concat(mcu_record_failed(6), {"ERROR: mcu_spi_flush: failed to write SPI requests to MCU",
                                            "ERROR: Failed to flush kesto USB write buffer",
                                            "ERROR: kesto_set_rx_params: Failed to flush kesto SPI"}));
    // A flush empties the buffer and ends bulk mode even when it fails. If the records stayed, the
    // retry below would send the failed sequence ahead of its own.
    EXPECT_EQ(mcu_spi_bulk_buffer()->count, 0);
    uint8_t s = 0;
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_get_status(&s), 0); }), lines{}) << "single mode after the flush";
    EXPECT_EQ(kesto_set_rx_params(868100000, 4), 0);
}

TEST_F(KestoBoard, RxParamsOverSpiStopAtTheFirstFailedCommand)
{
    // Over SPI nothing is queued, so the sequence ends at the command that failed. The frames
    // before it have already taken effect at the chip, and the remedy is to run the whole sequence
    // again, as the last call does.
    connect(road::spi);
    vkesto_fail(0, 1);
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_set_rx_params(868100000, 4), -1); }), lines({kWriteLine}));
    EXPECT_EQ(frames().size(), 1u);
    vkesto_fail(3, 1);
    clear_logs();
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_set_rx_params(868100000, 4), -1); }), lines({kWriteLine}));
    EXPECT_EQ(frames().size(), 4u);
    clear_logs();
    EXPECT_EQ(kesto_set_rx_params(868100000, 4), 0);
    EXPECT_EQ(frames(), kRxFrames868);
}

/* ---------------------------------------------------- listen-before-talk */

TEST_P(Kesto, LbtStartSendsTheScanTimeAndThresholdAndWaits)
{
    // The fifth byte is the threshold times -2, kept to eight bits: -80 gives 160 = 0xA0, -60
    // gives 120 = 0x78, and 10 gives -20 = 0xEC. At -128 the product is 256, which no longer fits
    // and goes out as 0x00. The call returns only once the scan time has passed.
    connect(GetParam());
    const struct {
        uint32_t us;
        int8_t dbm;
        bytes frame;
    } cases[] = {{128, -80, {0x9A, 0x0B, 0x00, 0x18, 0xA0, 0x01}},
                 {5000, -60, {0x9A, 0x0B, 0x02, 0xCB, 0x78, 0x01}},
                 {128, -128, {0x9A, 0x0B, 0x00, 0x18, 0x00, 0x01}},
                 {128, 10, {0x9A, 0x0B, 0x00, 0x18, 0xEC, 0x01}}};
    for (const auto &c : cases) {
        clear_logs();
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_lbt_start(c.us, c.dbm), 0); }), lines{});
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(c.us));
        EXPECT_EQ(frames(), std::vector<bytes>({c.frame}));
    }
    clear_logs();
    // Only 128 and 5000 are taken as scan times, with no rounding: 129 and 4999 are refused just
    // like 0, and before anything is sent.
    for (uint32_t us : {100u, 0u, 129u, 4999u}) {
        EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_lbt_start(us, -80), -1); }), lines({"ERROR: wrong scan_time_us value"}));
    }
    EXPECT_EQ(exchanges(), 0u);
    vkesto_fail(0, 1);
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_lbt_start(128, -80), -1); }),
              concat(transport_failed(GetParam()), {kWriteLine}));
}

TEST_P(Kesto, LbtStopAndScanAbortWriteTheSameRegister)
{
    // Stopping listen-before-talk writes 0x00 to 0x089B and then sends 0xC1; aborting a scan does
    // the register write alone. The log therefore holds three frames for the two calls.
    connect(GetParam());
    EXPECT_EQ(printed([] {
                  EXPECT_EQ(kesto_lbt_stop(), 0);
                  EXPECT_EQ(kesto_spectral_scan_abort(), 0);
              }),
              lines{});
    EXPECT_EQ(frames(), std::vector<bytes>({reg_w(0x089B, {0x00}), {0xC1}, reg_w(0x089B, {0x00})}));
    for (unsigned after : {0u, 1u}) {
        clear_logs();
        vkesto_fail(after, 1);
        EXPECT_EQ(printed([] { EXPECT_EQ(kesto_lbt_stop(), -1); }), concat(transport_failed(GetParam()), {kWriteLine}));
        EXPECT_EQ(frames().size(), after + 1) << "after a failed register write the 0xC1 is not sent";
    }
    vkesto_fail(0, 1);
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_spectral_scan_abort(), -1); }),
              concat(transport_failed(GetParam()), {kWriteLine}));
}

/* ----------------------------------------------------------- spectral scan */

TEST_P(Kesto, ScanStartCarriesTheSampleCount)
{
    // The sample count follows the opcode high byte first: 300 is 0x012C, so the frame starts 9B
    // 01 2C. A count below 256 would not show a swapped order.
    connect(GetParam());
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_spectral_scan_start(300), 0); }), lines{});
    EXPECT_EQ(frames(), std::vector<bytes>({{0x9B, 0x01, 0x2C, 0x0B, 0, 0, 0, 0, 0, 0}}));
    vkesto_fail(0, 1);
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_spectral_scan_start(300), -1); }),
              concat(transport_failed(GetParam()), {kWriteLine}));
}

TEST_P(Kesto, ScanStatusNamesTheRegisterByte)
{
    // Four byte values have a state of their own; others, such as 0x10 and 0x01, read as unknown
    // and the call still returns 0. Starting from FORCE_32BIT proves that the call wrote the
    // result.
    connect(GetParam());
    const struct {
        uint8_t byte;
        cnx_spectral_scan_status state;
    } cases[] = {{0x00, CNX_SPECTRAL_SCAN_STATUS_NONE},      {0x0F, CNX_SPECTRAL_SCAN_STATUS_ON_GOING},
                 {0xF0, CNX_SPECTRAL_SCAN_STATUS_ABORTED},   {0xFF, CNX_SPECTRAL_SCAN_STATUS_COMPLETED},
                 {0x10, CNX_SPECTRAL_SCAN_STATUS_UNKNOWN},   {0x01, CNX_SPECTRAL_SCAN_STATUS_UNKNOWN}};
    for (const auto &c : cases) {
        vkesto_reg_set(0x07CD, c.byte);
        cnx_spectral_scan_status st = CNX_SPECTRAL_SCAN_STATUS_FORCE_32BIT;
        EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_spectral_scan_status(&st), 0); }), lines{});
        EXPECT_EQ(st, c.state) << static_cast<int>(c.byte);
    }
    EXPECT_EQ(frames().back(), reg_r(0x07CD, 1)) << "0x1D with 0x07 0xCD 0x00 0x00";
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_spectral_scan_status(nullptr), -1); }), lines{});
    // On a failed read the caller's state is left as it was, so ABORTED here is the old value and
    // not an answer from the chip.
    vkesto_fail(0, 1);
    cnx_spectral_scan_status st = CNX_SPECTRAL_SCAN_STATUS_ABORTED;
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_spectral_scan_status(&st), -1); }),
              concat(transport_failed(GetParam()), {kReadLine}));
    EXPECT_EQ(st, CNX_SPECTRAL_SCAN_STATUS_ABORTED);
}

TEST(KestoScanNames, EveryStateHasAName)
{
    EXPECT_STREQ(get_scan_status_str(CNX_SPECTRAL_SCAN_STATUS_NONE), "CNX_SPECTRAL_SCAN_STATUS_NONE");
    EXPECT_STREQ(get_scan_status_str(CNX_SPECTRAL_SCAN_STATUS_ON_GOING), "CNX_SPECTRAL_SCAN_STATUS_ON_GOING");
    EXPECT_STREQ(get_scan_status_str(CNX_SPECTRAL_SCAN_STATUS_ABORTED), "CNX_SPECTRAL_SCAN_STATUS_ABORTED");
    EXPECT_STREQ(get_scan_status_str(CNX_SPECTRAL_SCAN_STATUS_COMPLETED), "CNX_SPECTRAL_SCAN_STATUS_COMPLETED");
    EXPECT_STREQ(get_scan_status_str(CNX_SPECTRAL_SCAN_STATUS_UNKNOWN), "CNX_SPECTRAL_SCAN_STATUS_UNKNOWN");
    // Values outside the enumeration, above and below, must fall back to the unknown name, so that
    // the function can print whatever it is handed.
    EXPECT_STREQ(get_scan_status_str(static_cast<cnx_spectral_scan_status>(99)), "CNX_SPECTRAL_SCAN_STATUS_UNKNOWN");
    EXPECT_STREQ(get_scan_status_str(static_cast<cnx_spectral_scan_status>(-1)), "CNX_SPECTRAL_SCAN_STATUS_UNKNOWN");
}

TEST_P(Kesto, ScanResultsAreLevelsAndCounts)
{
    connect(GetParam());
    // The 66 registers hold 33 counts of two bytes, high byte first. Filled with 1 to 66, the
    // first count is 0x0102 = 258 and the last is 65 * 256 + 66 = 16706, so a swapped pair or a
    // shift by one register would show.
    for (uint16_t i = 0; i < 66; i++)
        vkesto_reg_set(static_cast<uint16_t>(0x0401 + i), static_cast<uint8_t>(i + 1));
    int16_t levels[KESTO_SCAN_LEVELS];
    uint16_t counts[KESTO_SCAN_LEVELS];
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_spectral_scan_get_results(-10, levels, counts), 0); }), lines{});
    EXPECT_EQ(counts[0], 258) << "0x01 0x02";
    EXPECT_EQ(counts[32], (65 << 8) | 66);
    // Levels go down from the offset in steps of 4: -10, -14 and so on to -10 - 124 = -134 at
    // index 31. The last entry does not go a step further but repeats the level before it.
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(levels[i], -10 - 4 * i);
    EXPECT_EQ(levels[31], -134);
    EXPECT_EQ(levels[32], -134);
    /* 0x1D with 0x04 0x01 and 67 zero bytes */
    const bytes want = reg_r(0x0401, 66);
    ASSERT_EQ(want.size(), 70u);
    EXPECT_EQ(frames(), std::vector<bytes>({recorded(GetParam(), want)}));
    // The log comparison goes through recorded(), which depends on the road, so the 70 bytes are
    // also fetched from the virtual chip and compared in full.
    uint8_t full[80];
    ASSERT_EQ(vkesto_frame(0, full, sizeof full), 70u);
    EXPECT_EQ(bytes(full, full + 70), want);

    // The two extremes of the offset: 127 - 124 = 3 and -128 - 124 = -252. The second does not fit
    // in eight bits, which is why the levels are 16 bits wide.
    ASSERT_EQ(kesto_spectral_scan_get_results(127, levels, counts), 0);
    EXPECT_EQ(levels[0], 127);
    EXPECT_EQ(levels[32], 3);
    ASSERT_EQ(kesto_spectral_scan_get_results(-128, levels, counts), 0);
    EXPECT_EQ(levels[31], -252);
    EXPECT_EQ(levels[32], -252);

    EXPECT_EQ(printed([&] {
                  EXPECT_EQ(kesto_spectral_scan_get_results(0, nullptr, counts), -1);
                  EXPECT_EQ(kesto_spectral_scan_get_results(0, levels, nullptr), -1);
              }),
              lines{});
    // The arrays are filled only after a good read. The two marker values must survive the
    // failure, so a caller never sees half of a result.
    vkesto_fail(0, 1);
    levels[0] = 1;
    counts[0] = 2;
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_spectral_scan_get_results(0, levels, counts), -1); }),
              concat(transport_failed(GetParam()), {kReadLine}));
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(counts[0], 2);
}

TEST_P(Kesto, AWholeScanRunsToCompletionOrIsAborted)
{
    connect(GetParam());
    // The receiver is tuned first, then the scan started, its status read and its results fetched.
    // Whatever levels the samples fall in, the 33 counts must add up to the 2000 asked for.
    ASSERT_EQ(kesto_set_rx_params(868100000, 4), 0);
    ASSERT_EQ(kesto_spectral_scan_start(2000), 0);
    cnx_spectral_scan_status st = CNX_SPECTRAL_SCAN_STATUS_NONE;
    ASSERT_EQ(kesto_spectral_scan_status(&st), 0);
    EXPECT_EQ(st, CNX_SPECTRAL_SCAN_STATUS_COMPLETED);
    int16_t levels[KESTO_SCAN_LEVELS];
    uint16_t counts[KESTO_SCAN_LEVELS];
    ASSERT_EQ(kesto_spectral_scan_get_results(-11, levels, counts), 0);
    unsigned total = 0;
    for (uint16_t c : counts)
        total += c;
    EXPECT_EQ(total, 2000u);

    // At one second per sample the 100 samples would take 100 seconds, so the scan is certain to
    // be running still when the status is read.
    vkesto_set_scan_us_per_sample(1000000);
    ASSERT_EQ(kesto_spectral_scan_start(100), 0);
    ASSERT_EQ(kesto_spectral_scan_status(&st), 0);
    EXPECT_EQ(st, CNX_SPECTRAL_SCAN_STATUS_ON_GOING);
    /* retuning aborts a running scan */
    ASSERT_EQ(kesto_set_rx_params(868300000, 4), 0);
    ASSERT_EQ(kesto_spectral_scan_status(&st), 0);
    EXPECT_EQ(st, CNX_SPECTRAL_SCAN_STATUS_ABORTED);
}

/* ------------------------------------------- the patch load in bulk mode */

/* The chip as before a load: its ROM version text back. */
void restore_rom_version()
{
    // Only the 15 version registers are put back. Status, image and logs stay as they are, and a
    // test that needs those reset does so itself. Without this step a second load would print the
    // patched text as its first version line.
    const char *rom = VKESTO_VERSION_ROM;
    for (size_t i = 0; i < 15; i++)
        vkesto_reg_set(static_cast<uint16_t>(0x0320 + i), static_cast<uint8_t>(rom[i]));
}

/* The lines of a call with its function's name put back to kesto_load_pram,
 * to set them beside the lines of the original. */
lines renamed(lines l)
{
    // The lines are taken by value, so the caller's copy keeps the real name. Lines without the
    // bulk name pass through unchanged, which lets whole outputs be compared.
    for (auto &line : l) {
        const size_t at = line.find("kesto_load_pram_bulk");
        if (at != std::string::npos)
            line.replace(at, strlen("kesto_load_pram_bulk"), "kesto_load_pram");
    }
    return l;
}

TEST_P(Kesto, BulkLoadSendsTheFramesOfTheLoadInOrderInFewerExchanges)
{
    connect(GetParam());
    // The single load runs first and serves as the reference: the bulk load must print the same
    // lines and send the same frames, and may differ only in how they are grouped into exchanges.
    const lines single_lines = printed([] { EXPECT_EQ(kesto_load_pram(), 0); });
    const std::vector<bytes> single_frames = frames();
    const size_t single_exchanges = exchanges();

    restore_rom_version();
    clear_logs();
    unsigned made = 0;
    const lines bulk_lines = printed([&] { EXPECT_EQ(kesto_load_pram_bulk(&made), 0); });
    EXPECT_EQ(bulk_lines, single_lines);
    EXPECT_EQ(bulk_lines,
              lines({"KESTO: PRAM version: " VKESTO_VERSION_ROM, "KESTO: PRAM version: " VKESTO_VERSION_PATCHED}));
    EXPECT_EQ(frames(), single_frames);
    EXPECT_EQ(frames(), load_frames());
    EXPECT_EQ(made, exchanges()) << "the count it gives is the count made";
    if (GetParam() == road::usb) {
        EXPECT_EQ(single_exchanges, 393u);
        /* standby, status, version; the image's 389 writes as 255 and 134
         * records (the buffer's record limit); the version */
        EXPECT_EQ(exchanges(), 6u);
        const auto recs = kesto_records();
        ASSERT_EQ(recs.size(), 393u);
        // Records 3 to 257 share exchange 3 and records 258 to 391 share exchange 4. The ids start
        // again from 0 in the second group, and record 392, the closing version read, goes alone
        // in exchange 5.
        for (size_t i = 3; i < 3 + 255; i++)
            EXPECT_EQ(recs[i].exchange, 3u) << i;
        for (size_t i = 3 + 255; i < 3 + 389; i++)
            EXPECT_EQ(recs[i].exchange, 4u) << i;
        EXPECT_EQ(recs[3].id, 0u);
        EXPECT_EQ(recs[3 + 254].id, 254u);
        EXPECT_EQ(recs[3 + 255].id, 0u) << "the counter starts again after the flush";
        EXPECT_EQ(recs[392].exchange, 5u);
    } else {
        EXPECT_EQ(exchanges(), single_exchanges) << "over SPI the same sequence, one transfer per command";
        EXPECT_EQ(exchanges(), 393u);
    }
    EXPECT_TRUE(vkesto_patched());
    /* back in single mode, nothing left stored: a read goes through */
    uint8_t st = 0;
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_get_status(&st), 0); }), lines{});
    EXPECT_EQ(mcu_spi_bulk_buffer()->count, 0u);
}

/* Each check fails both loads alike, with the same frames and the same lines
 * but for the function's name. */
TEST_P(Kesto, BulkLoadChecksAsTheLoadDoesAndNamesItself)
{
    connect(GetParam());
    // One way to make a load fail. arm sets the chip up for it and runs once before each of the
    // two loads, since an armed failure is used up by the load that meets it.
    struct failing {
        const char *what;
        std::function<void()> arm;
        lines want; /* the bulk load's lines */
    };
    const lines version_failed = concat(transport_failed(GetParam()),
                                        {kReadLine, "ERROR: failed to read KESTO PRAM version",
                                         "ERROR: kesto_load_pram_bulk: KESTO failed to get pram version"});
    const failing cases[] = {
        {"not in standby", [] { vkesto_set_status(0x00); },
         {"ERROR: kesto_check_status: KESTO status is not as expected: got:0x00 expected:0x22",
          "ERROR: kesto_load_pram_bulk: KESTO status error"}},
        {"version before", [] { vkesto_fail(2, 1); }, version_failed},
        {"version after", [] { vkesto_fail(3 + KESTO_PRAM_SIZE + 3, 1); },
         concat({"KESTO: PRAM version: " VKESTO_VERSION_ROM}, version_failed)},
        {"another image",
         [] {
             // Static, so the changed image still exists when the loads run, after this lambda has
             // returned.
             static uint32_t other[KESTO_PRAM_SIZE];
             memcpy(other, pram, sizeof other);
             other[0] ^= 1;
             vkesto_set_image(other, KESTO_PRAM_SIZE);
         },
         {"KESTO: PRAM version: " VKESTO_VERSION_ROM, "KESTO: PRAM version: " VKESTO_VERSION_ROM,
          "ERROR: KESTO PRAM version mismatch (got:1A00 expected:2D06)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        /* the chip as it was: ROM version, standby status, its own image */
        auto fresh = [&] {
            // arm has to come last: the steps before it restore the good status and image, and
            // would undo what the failing case has just set.
            restore_rom_version();
            vkesto_set_status(0xA3);
            vkesto_set_image(pram, KESTO_PRAM_SIZE);
            clear_logs();
            c.arm();
        };
        fresh();
        const lines single = printed([] { EXPECT_EQ(kesto_load_pram(), -1); });
        const std::vector<bytes> single_frames = frames();
        fresh();
        const lines bulk = printed([] { EXPECT_EQ(kesto_load_pram_bulk(nullptr), -1); });
        EXPECT_EQ(bulk, c.want);
        // The bulk load's lines are first held against the fixed text, then, with the name put
        // back, against the single load's own output. The second comparison catches the two loads
        // drifting apart.
        EXPECT_EQ(renamed(bulk), single);
        EXPECT_EQ(frames(), single_frames);
    }
}

TEST_F(KestoBoard, BulkLoadCutShortMidImageSendsNoMoreAndLeavesSingleMode)
{
    connect(road::usb);
    // Three frames go out singly, then the image's exchange starts with the patch control write as
    // record 0. Word 0 is record 1, so word 100 is record 101, the number in the expected line.
    vkesto_fail(3 + 1 + 100, 1); /* word 100, in the first of the image's exchanges */
    unsigned made = 0;
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_load_pram_bulk(&made), -1); }),
              concat({"KESTO: PRAM version: " VKESTO_VERSION_ROM},
                     concat(mcu_record_failed(101), {"ERROR: mcu_spi_flush: failed to write SPI requests to MCU",
                                                     "ERROR: Failed to flush kesto USB write buffer", kWriteLine})));
    // Three single exchanges and the failed bulk one make 4. The count is handed to the caller on
    // failure too.
    EXPECT_EQ(exchanges(), 4u) << "the second part of the image never went";
    EXPECT_EQ(made, 4u);
    EXPECT_FALSE(vkesto_patched());
    EXPECT_EQ(mcu_spi_bulk_buffer()->count, 0u) << "nothing of the image left for a later flush";
    uint8_t st = 0;
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_get_status(&st), 0); }), lines{}) << "single mode again";

    /* the next load mends it */
    restore_rom_version();
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_load_pram_bulk(nullptr), 0); }).back(),
              "KESTO: PRAM version: " VKESTO_VERSION_PATCHED);
}

TEST_F(KestoBoard, BulkLoadMakesRoomBesideTheConcentratorsQueuedRecords)
{
    connect(road::usb);
    /* 200 concentrator writes wait in the shared buffer: the image's first
     * exchange takes them along and stops at the buffer's 255 records */
    ASSERT_EQ(cnx_com_set_write_mode(1), 0);
    // Bulk mode on the concentrator's side does not hold up the kesto's first three reads and
    // writes, which still go singly. The 200 waiting records leave room for 55 of the image's 389
    // writes; then follow 255 and 79, and the closing version read, 3 + 3 + 1 = 7 exchanges.
    for (unsigned i = 0; i < 200; i++)
        ASSERT_EQ(cnx_com_w(0, static_cast<uint16_t>(0x100 + i), 0x5A), 0);
    unsigned made = 0;
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_load_pram_bulk(&made), 0); }),
              lines({"KESTO: PRAM version: " VKESTO_VERSION_ROM, "KESTO: PRAM version: " VKESTO_VERSION_PATCHED}));
    EXPECT_TRUE(vkesto_patched());
    // The 200 concentrator records travel in the same requests but do not appear in frames(), so
    // the kesto's own sequence must still match the plain load exactly.
    EXPECT_EQ(exchanges(), 7u) << "55 + 255 + 79 image records";
    EXPECT_EQ(made, 7u);
    EXPECT_EQ(frames(), load_frames());
}

TEST_P(Kesto, BringupIsTheFourStepsWithTheBulkLoad)
{
    connect(GetParam());
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_bringup(868100000, 4), 0); }),
              lines({"KESTO: PRAM version: " VKESTO_VERSION_ROM, "KESTO: PRAM version: " VKESTO_VERSION_PATCHED}));
    const std::vector<bytes> bulk = frames();
    const size_t bulk_exchanges = exchanges();

    restore_rom_version();
    clear_logs();
    (void)printed([] {
        EXPECT_EQ(kesto_load_pram(), 0);
        EXPECT_EQ(kesto_calibrate(868100000), 0);
        EXPECT_EQ(kesto_setup(), 0);
        EXPECT_EQ(kesto_set_rx_params(868100000, 4), 0);
    });
    EXPECT_EQ(bulk, frames());
    if (GetParam() == road::usb) {
        // Single load: 393 for the load, 3 for calibration, 4 for set-up and 1 for the tuning sent
        // in bulk, 401 in all. With the bulk load the 393 become 6, giving 14.
        EXPECT_EQ(exchanges(), 401u);
        EXPECT_EQ(bulk_exchanges, 14u);
    } else {
        EXPECT_EQ(bulk_exchanges, exchanges());
    }

    /* it stops at the first failed step, after that step's lines */
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_bringup(870000000, 4), -1); }).back(),
              "ERROR: failed to calibrate kesto radio, frequency range not supported (870000000)");
}

TEST_P(Kesto, BringupChecksItsArgumentsBeforeSendingAnything)
{
    // Both arguments are judged before the first frame, unlike in the single steps, where
    // calibration reads the status first and tuning has already issued five commands. With both
    // wrong, the frequency is the one reported. 870000000 is the excluded upper edge of its band.
    connect(GetParam());
    const struct {
        uint32_t freq_hz;
        uint8_t bandwidth;
        const char *line;
    } cases[] = {
        {868100000, 9, "ERROR: kesto_bringup: Cannot configure kesto for bandwidth 9"},
        {868100000, 0, "ERROR: kesto_bringup: Cannot configure kesto for bandwidth 0"},
        {870000000, 4, "ERROR: failed to calibrate kesto radio, frequency range not supported (870000000)"},
        {870000000, 9, "ERROR: failed to calibrate kesto radio, frequency range not supported (870000000)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_bringup(c.freq_hz, c.bandwidth), -1); }), lines({c.line}))
            << c.freq_hz << " " << unsigned(c.bandwidth);
        EXPECT_EQ(exchanges(), 0u) << c.line;
        EXPECT_EQ(mcu_spi_bulk_buffer()->count, 0) << c.line;
    }
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_bringup(868100000, 4), 0); }),
              lines({"KESTO: PRAM version: " VKESTO_VERSION_ROM, "KESTO: PRAM version: " VKESTO_VERSION_PATCHED}));
}

TEST_P(Kesto, BringupAfterAFailedTuningStartsInSingleModeWithNothingOfItQueued)
{
    connect(GetParam());
    // Bandwidth 9 makes the tuning return early. Connecting again does not clear the shared
    // buffer: over USB the five records are still there when the bring-up starts, and it drops
    // them with a warning. Over SPI they went out at once, so no warning is expected.
    ASSERT_EQ(printed([] { EXPECT_EQ(kesto_set_rx_params(868100000, 9), -1); }).size(), 1u);
    /* the caller connects again and brings the kesto up */
    (void)printed([] { kesto_disconnect(); });
    const bool usb = GetParam() == road::usb;
    EXPECT_EQ(printed([&] { EXPECT_EQ(usb ? kesto_connect(1, nullptr) : kesto_connect(0, kKestoNode), 0); }), lines{});
    clear_logs();
    lines expected = {"KESTO: PRAM version: " VKESTO_VERSION_ROM, "KESTO: PRAM version: " VKESTO_VERSION_PATCHED};
    if (usb) /* the tuning's five records waited in the bulk buffer */
        expected.insert(expected.begin(), "WARNING: kesto_bringup: 5 kesto requests left by an earlier failure were "
                                          "discarded");
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_bringup(868100000, 4), 0); }), expected);
    EXPECT_EQ(mcu_spi_bulk_buffer()->count, 0);
    const std::vector<bytes> after_failure = frames();
    ASSERT_FALSE(after_failure.empty());
    EXPECT_EQ(after_failure.front(), kStandby) << "nothing of the failed tuning went out";

    /* the same frames as a bring-up with nothing before it */
    restore_rom_version();
    clear_logs();
    // Two lines and no warning: the discard happened once, and a bring-up that follows a good one
    // finds nothing left over.
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_bringup(868100000, 4), 0); }).size(), 2u);
    EXPECT_EQ(frames(), after_failure);
}

TEST_F(KestoBoard, BringupRefusedWhileTheFailedTuningsRecordsWaitBesideTheConcentrators)
{
    connect(road::usb);
    // Five kesto records and then one of the concentrator's share the buffer. Dropping the lot
    // would lose the concentrator's write, and sending it would put the old tuning on the wire, so
    // the bring-up refuses and leaves the six records in place.
    ASSERT_EQ(printed([] { EXPECT_EQ(kesto_set_rx_params(868100000, 9), -1); }).size(), 1u);
    ASSERT_EQ(cnx_com_set_write_mode(1), 0);
    ASSERT_EQ(cnx_com_w(0, 0x0200, 0x01), 0);
    /* the buffer cannot give up the kesto's records alone: nothing is sent */
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_bringup(868100000, 4), -1); }),
              lines({"ERROR: kesto_bringup: kesto requests of an earlier failure wait in the bulk buffer beside the "
                     "concentrator's: flush them first"}));
    EXPECT_EQ(vboard_request_count(), 0u);
    EXPECT_EQ(mcu_spi_bulk_buffer()->count, 6);
    /* the concentrator's flush sends them; the bring-up then goes through */
    EXPECT_EQ(printed([] { EXPECT_EQ(cnx_com_flush(), 0); }), lines{});
    // The flush has just sent the five old tuning frames. Clearing the logs keeps them out of the
    // check that the bring-up starts with standby.
    clear_logs();
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_bringup(868100000, 4), 0); }),
              lines({"KESTO: PRAM version: " VKESTO_VERSION_ROM, "KESTO: PRAM version: " VKESTO_VERSION_PATCHED}));
    EXPECT_EQ(frames().front(), kStandby);
}

// Gives each TEST_P above its two runs, USB and SPI, with road_name supplying the readable part of
// the test names. A new road would have to be listed here and handled where tests branch on
// GetParam().
INSTANTIATE_TEST_SUITE_P(BothRoads, Kesto, ::testing::Values(road::usb, road::spi), road_name);

} // namespace
