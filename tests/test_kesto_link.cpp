/*
 * The kesto's transport on both roads against the virtual kesto: the frames
 * and records of writes and reads, the link's states, bulk mode and the bulk
 * buffer it shares with the concentrator link, refused and failed transfers
 * and what the next call sees.
 */
#include "kesto_fixture.h"
#include "kesto_spi.h"
#include "kesto_usb.h"
#include "melvo_spi.h"


using namespace melvo_test;

namespace {

// Gives the transport tests the same board on both roads. They call the kesto_com functions
// directly, below the driver, so the driver's register lines do not appear in the output they
// expect.
class KestoLink : public KestoBoard, public ::testing::WithParamInterface<road> {};

TEST_P(KestoLink, WritesAndReadsAreOneFrameEach)
{
    connect(GetParam());
    const uint8_t two[2] = {0x08, 0xAC};
    // With size 0 the opcode goes out alone. The pointer must still not be null, but the 0xEE
    // behind it is never sent.
    const uint8_t none = 0xEE;
    uint8_t status[1] = {0x00};
    // A read sends this buffer after the opcode and overwrites it with what comes back, so the
    // address in the first two bytes is lost after the call.
    uint8_t regs[5] = {0x07, 0xCD, 0x00, 0x00, 0x00};
    vkesto_reg_set(0x07CD, 0x5A);
    vkesto_reg_set(0x07CE, 0x5B);

    EXPECT_EQ(printed([&] {
                  EXPECT_EQ(kesto_com_w(0x8F, two, 2), 0);
                  EXPECT_EQ(kesto_com_w(0xD9, &none, 0), 0);
                  EXPECT_EQ(kesto_com_r(0xC0, status, 1), 0);
                  EXPECT_EQ(kesto_com_r(0x1D, regs, 5), 0);
              }),
              lines{});
    EXPECT_EQ(status[0], 0xA3) << "the byte clocked during the opcode is dropped";
    // The first three bytes arrive while the address and the zero byte are going out and hold the
    // chip's status; the register values start at the fourth. The status is raw here, since the
    // mask is applied only in kesto_get_status.
    EXPECT_EQ(bytes(regs, regs + 5), bytes({0xA3, 0xA3, 0xA3, 0x5A, 0x5B}));

    const std::vector<bytes> want = {{0x8F, 0x08, 0xAC}, {0xD9}, {0xC0, 0x00}, {0x1D, 0x07, 0xCD, 0x00, 0x00, 0x00}};
    EXPECT_EQ(frames(), want);
    EXPECT_EQ(exchanges(), 4u) << "single mode: each frame on its own";

    if (GetParam() == road::usb) {
        /* record: id, transfer, device 1, size + 1 big-endian, opcode, data */
        const auto reqs = board_requests();
        ASSERT_EQ(reqs.size(), 4u);
        // The size field counts the opcode as well: two data bytes give 0x0003, and a bare opcode
        // gives 0x0001.
        EXPECT_EQ(without_id(reqs[0]), request_tail(REQ_MULTIPLE_SPI, {0x00, 0x01, 0x01, 0x00, 0x03, 0x8F, 0x08, 0xAC}));
        EXPECT_EQ(without_id(reqs[1]), request_tail(REQ_MULTIPLE_SPI, {0x00, 0x01, 0x01, 0x00, 0x01, 0xD9}));
        EXPECT_EQ(without_id(reqs[2]), request_tail(REQ_MULTIPLE_SPI, {0x00, 0x01, 0x01, 0x00, 0x02, 0xC0, 0x00}));
    } else {
        const auto t = kesto_transfers();
        ASSERT_EQ(t.size(), 4u);
        // Each length is the payload plus one for the opcode.
        const uint32_t lens[4] = {3, 1, 2, 6};
        for (size_t i = 0; i < 4; i++) {
            EXPECT_EQ(t[i].len, lens[i]);
            const bool write = i < 2;
            // Writes set the clock and word size themselves, while reads leave both at 0, which in
            // spidev stands for the device's own settings.
            EXPECT_EQ(t[i].speed_hz, write ? 2000000u : 0u) << i;
            EXPECT_EQ(t[i].bits_per_word, write ? 8 : 0) << i;
        }
    }
}

TEST_P(KestoLink, NothingCrossesBeforeOpenOrAfterClose)
{
    // connect() is not used here, because the test needs a state with no link open yet; the road
    // is therefore set by hand.
    road_ = GetParam();
    start_kesto();
    open_concentrator();
    vboard_clear_log();
    uint8_t b[2] = {1, 2};
    auto all_refused = [&] {
        EXPECT_EQ(kesto_com_w(0xC1, b, 0), -1);
        EXPECT_EQ(kesto_com_r(0xC0, b, 1), -1);
    };
    EXPECT_EQ(printed(all_refused), lines{});
    if (GetParam() == road::usb)
        ASSERT_EQ(kesto_com_open(1, nullptr), 0);
    else
        ASSERT_EQ(kesto_com_open(0, kKestoNode), 0);
    EXPECT_EQ(kesto_com_w(0xC1, b, 0), 0);
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_close(), 0); }), lines{});
    EXPECT_EQ(printed(all_refused), lines{});
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_close(), -1); }), lines({"ERROR: kesto_com_close: kesto not connected"}));
    // The single frame is the write made while the link was open. None of the refused calls before
    // the open or after the close got through.
    EXPECT_EQ(frames().size(), 1u);
    EXPECT_EQ(b[0], 1) << "a refused read leaves data alone";
}

TEST_P(KestoLink, NullDataIsRefusedSilentlyAndSizeZeroStillNeedsData)
{
    connect(GetParam());
    EXPECT_EQ(printed([] {
                  // Nothing would be read through the pointer at size 0, yet null is refused all
                  // the same. Callers sending a bare opcode must pass some valid address.
                  EXPECT_EQ(kesto_com_w(0xC1, nullptr, 0), -1);
                  EXPECT_EQ(kesto_com_r(0xC0, nullptr, 1), -1);
              }),
              lines{});
    EXPECT_EQ(exchanges(), 0u);
}

/* Decided for this board: a payload longer than the frame's 8-bit length can
 * carry is refused before anything is sent, with one line. */
TEST_P(KestoLink, PayloadsBeyondTheFrameLengthAreRefusedBeforeSending)
{
    connect(GetParam());
    const bool usb = GetParam() == road::usb;
    const uint16_t most = usb ? KESTO_USB_MAX_PAYLOAD : KESTO_SPI_MAX_PAYLOAD;
    // 300 bytes is more than either road accepts, so one buffer serves the refused read and the
    // longest one that fits.
    std::vector<uint8_t> data(300, 0x00);
    data[0] = 0x80;
    data[1] = 0x00;
    const std::string fn = usb ? "kesto_usb_" : "kesto_spi_";
    const std::string tail = " bytes does not fit one kesto frame (at most " + std::to_string(most) + ")";

    // One byte over the limit is the closest refused size. The limit is a payload size and leaves
    // out the opcode, which is why the frames further down are one byte longer.
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_com_w(0x0D, data.data(), static_cast<uint16_t>(most + 1)), -1); }),
              lines({"ERROR: " + fn + "w: payload of " + std::to_string(most + 1) + tail}));
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_com_r(0x1D, data.data(), 300), -1); }),
              lines({"ERROR: " + fn + "r: payload of 300" + tail}));
    EXPECT_EQ(exchanges(), 0u);
    EXPECT_EQ(data[2], 0x00);

    /* the longest that fits goes out whole */
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_com_r(0x1D, data.data(), most), 0); }), lines{});
    ASSERT_EQ(exchanges(), 1u);
    if (usb) {
        const auto rec = kesto_records();
        ASSERT_EQ(rec.size(), 1u);
        EXPECT_EQ(rec[0].frame.size(), static_cast<size_t>(most) + 1);
        // A request has 4 bytes of its own, and the record adds 6 before the payload: id,
        // transfer, device, two size bytes and the opcode.
        EXPECT_EQ(board_requests()[0].size(), 4u + most + 6u);
    } else {
        EXPECT_EQ(kesto_transfers()[0].len, static_cast<uint32_t>(most) + 1);
    }
    // Index 2 is the zero byte after the address, during which the chip returns its status. The
    // 0xA3 shows that the long read really ran.
    EXPECT_EQ(data[2], 0xA3);
}

TEST_P(KestoLink, FailedTransferReturnsMinusOneLeavesDataAndTheNextCallWorks)
{
    connect(GetParam());
    uint8_t b[1] = {0x77};
    // The fault covers one transfer, so the identical call after it shows whether the failure left
    // anything behind in the transport.
    vkesto_fail(0, 1);
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_com_r(0xC0, b, 1), -1); }), transport_failed(GetParam()));
    EXPECT_EQ(b[0], 0x77);
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_com_r(0xC0, b, 1), 0); }), lines{});
    EXPECT_EQ(b[0], 0xA3);
    vkesto_fail(0, 1);
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_com_w(0xC1, b, 0), -1); }), transport_failed(GetParam()));
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_com_w(0xC1, b, 0), 0); }), lines{});
    EXPECT_EQ(vkesto_frame_count(), 2u) << "the failed frames never reached the chip";
}

INSTANTIATE_TEST_SUITE_P(BothRoads, KestoLink, ::testing::Values(road::usb, road::spi), road_name);

/* ------------------------------------------------------------------ SPI road */

class KestoSpi : public KestoBoard {};

// A transfer counts as good only if the ioctl reports the full length; a short count is treated
// like an error. In both cases the caller's bytes are kept and nothing is printed at this level.
TEST_F(KestoSpi, ShortOrFailedIoctlFailsTheTransferAndLeavesDataAlone)
{
    connect(road::spi);
    uint8_t b[2] = {0x11, 0x22};
    for (auto kind : {VBOARD_SPIDEV_SHORT, VBOARD_SPIDEV_EIO}) {
        vboard_spidev_fault(kind, 1);
        EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_com_r(0xC0, b, 2), -1); }), lines{});
        EXPECT_EQ(bytes(b, b + 2), bytes({0x11, 0x22}));
        // The read above used up the one fault, so it is armed again for the write.
        vboard_spidev_fault(kind, 1);
        EXPECT_EQ(kesto_com_w(0xC1, b, 0), -1);
    }
    EXPECT_EQ(kesto_com_r(0xC0, b, 2), 0);
    EXPECT_EQ(bytes(b, b + 2), bytes({0xA3, 0xA3}));
}

TEST_F(KestoSpi, WriteModeAndFlushDoNothing)
{
    connect(road::spi);
    EXPECT_EQ(printed([] {
                  // Even 2, which the USB road refuses as a wrong mode, is accepted here, because
                  // over SPI the mode is not looked at.
                  EXPECT_EQ(kesto_com_set_write_mode(2), 0);
                  EXPECT_EQ(kesto_com_set_write_mode(1), 0);
              }),
              lines{});
    const uint8_t b = 0;
    EXPECT_EQ(kesto_com_w(0xC1, &b, 0), 0);
    // Write mode 1 was set just before, yet the frame went out immediately. Code that works on
    // both roads must not count on writes being held back until a flush.
    EXPECT_EQ(exchanges(), 1u) << "sent at once";
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_flush(), 0); }), lines{});
    EXPECT_EQ(exchanges(), 1u);
}

// A failed open does not bring back the link that was there before. The new com type is kept
// without a handle, so writes are refused until another open succeeds.
TEST_F(KestoSpi, FailedOpenKeepsTheComTypeAndNoHandle)
{
    start_kesto();
    open_concentrator();
    /* a link borrowed over USB, then an SPI open that fails */
    ASSERT_EQ(kesto_com_open(1, nullptr), 0);
    const lines out = printed([] { EXPECT_EQ(kesto_com_open(0, "/dev/spidev9.9"), -1); });
    EXPECT_EQ(out, lines({"ERROR: failed to open SPI device /dev/spidev9.9 - No such file or directory",
                          "ERROR: kesto_com_open: Failed to connect to kesto radio on /dev/spidev9.9"}));
    const uint8_t b = 0;
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_com_w(0xC1, &b, 0), -1); }), lines{});
    /* com type 0 stays: the close goes to the backend, which has no handle */
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_close(), -1); }),
              lines({"ERROR: kesto_com_close: Failed to disconnect KESTO radio"}));
    /* the concentrator's handle was never touched */
    float t = 0;
    // The USB handle was only borrowed, so dropping it must leave the concentrator's own link
    // working.
    EXPECT_EQ(cnx_com_get_temperature(&t), 0);
    ASSERT_EQ(kesto_com_open(0, kKestoNode), 0);
    EXPECT_EQ(kesto_com_w(0xC1, &b, 0), 0);
    EXPECT_EQ(kesto_com_close(), 0);
}

/* ------------------------------------------------------------------ USB road */

class KestoUsb : public KestoBoard {
protected:
    // Used in three ways: all three bytes are address 0x089B with value 0x00, d + 2 with size 1 is
    // a single zero byte, and size 0 uses the array only as a pointer that is not null.
    const uint8_t d[3] = {0x08, 0x9B, 0x00};
};

TEST_F(KestoUsb, BulkModeStoresNumberedRecordsAndOneFlushSendsThem)
{
    connect(road::usb);
    ASSERT_EQ(kesto_com_set_write_mode(1), 0);
    EXPECT_EQ(printed([&] {
                  EXPECT_EQ(kesto_com_w(0x0D, d, 3), 0);
                  EXPECT_EQ(kesto_com_w(0xC1, d, 0), 0);
                  EXPECT_EQ(kesto_com_w(0x8A, d + 2, 1), 0);
              }),
              lines{});
    EXPECT_EQ(vboard_request_count(), 0u) << "stored, not sent";
    EXPECT_EQ(mcu_spi_bulk_buffer()->count, 3);
    // The exact bytes of the three stored records, 9 + 6 + 7 = 22 in all. Each starts with its id,
    // 0 to 2, and its size field is 4, 1 and 2, counting the opcode.
    EXPECT_EQ(bytes(mcu_spi_bulk_buffer()->bytes, mcu_spi_bulk_buffer()->bytes + mcu_spi_bulk_buffer()->used),
              bytes({0x00, 0x01, 0x01, 0x00, 0x04, 0x0D, 0x08, 0x9B, 0x00, 0x01, 0x01, 0x01, 0x00, 0x01, 0xC1, 0x02,
                     0x01, 0x01, 0x00, 0x02, 0x8A, 0x00}));

    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_flush(), 0); }), lines{});
    ASSERT_EQ(vboard_request_count(), 1u);
    const auto rec = kesto_records();
    ASSERT_EQ(rec.size(), 3u);
    for (uint8_t i = 0; i < 3; i++)
        EXPECT_EQ(rec[i].id, i);
    EXPECT_EQ(mcu_spi_bulk_buffer()->count, 0);

    /* back in single mode, counter at 0 */
    EXPECT_EQ(kesto_com_w(0xC1, d, 0), 0);
    // The write leaves at once as a second request, with no flush. A flush both sends the records
    // and ends bulk mode, so every new batch has to set the mode again.
    EXPECT_EQ(vboard_request_count(), 2u);
    EXPECT_EQ(kesto_records().back().id, 0);
    // In single mode a flush is an error and not an empty success, so it has to be paired with an
    // earlier change to bulk mode.
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_flush(), -1); }),
              lines({"ERROR: kesto_usb_flush: cannot flush in single write mode"}));
}

// A read needs its answer at once and cannot wait in the buffer. The refusal keeps the stored
// record, the mode and the record counter as they were, so the batch can go on.
TEST_F(KestoUsb, ReadInBulkModeIsRefusedAndChangesNothing)
{
    connect(road::usb);
    ASSERT_EQ(kesto_com_set_write_mode(1), 0);
    ASSERT_EQ(kesto_com_w(0xC1, d, 0), 0);
    uint8_t b[1] = {0x42};
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_com_r(0xC0, b, 1), -1); }),
              lines({"ERROR: USB READ BURST FAILURE - bulk mode is enabled"}));
    EXPECT_EQ(b[0], 0x42);
    EXPECT_EQ(mcu_spi_bulk_buffer()->count, 1);
    ASSERT_EQ(kesto_com_w(0xC1, d, 0), 0);
    ASSERT_EQ(kesto_com_flush(), 0);
    const auto rec = kesto_records();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[1].id, 1) << "the refused read did not count";
}

// An empty flush returns 0 with an information line and sends no request, but it still ends bulk
// mode, as the read afterwards shows.
TEST_F(KestoUsb, FlushWithNothingStoredLeavesBulkMode)
{
    connect(road::usb);
    ASSERT_EQ(kesto_com_set_write_mode(1), 0);
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_flush(), 0); }), lines({"INFO: no KESTO SPI request to flush"}));
    EXPECT_EQ(vboard_request_count(), 0u);
    uint8_t b[1] = {0};
    EXPECT_EQ(kesto_com_r(0xC0, b, 1), 0) << "single mode again";
}

TEST_F(KestoUsb, WrongWriteModeIsRefused)
{
    connect(road::usb);
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_set_write_mode(2), -1); }),
              lines({"ERROR: kesto_usb_set_write_mode: wrong write mode"}));
    // The refused value does not disturb the current mode: this write leaves at once as its own
    // request.
    EXPECT_EQ(kesto_com_w(0xC1, d, 0), 0);
    EXPECT_EQ(vboard_request_count(), 1u) << "still single mode";
}

TEST_F(KestoUsb, LeavingBulkModeWithoutFlushKeepsRecordsAndCounter)
{
    connect(road::usb);
    ASSERT_EQ(kesto_com_set_write_mode(1), 0);
    ASSERT_EQ(kesto_com_w(0xC1, d, 0), 0);
    ASSERT_EQ(kesto_com_w(0xC1, d, 0), 0);
    // Changing the mode by hand neither sends nor drops what is stored. The two records stay in
    // the buffer and the counter stays at 2.
    ASSERT_EQ(kesto_com_set_write_mode(0), 0);
    /* a single-mode record carries the counter's value; the stored ones wait */
    ASSERT_EQ(kesto_com_w(0x8A, d + 2, 1), 0);
    const auto rec = kesto_records();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].id, 2);
    EXPECT_EQ(mcu_spi_bulk_buffer()->count, 2);
    // Bulk mode has to be set again first, because a flush in single mode is refused and the two
    // records would go on waiting.
    ASSERT_EQ(kesto_com_set_write_mode(1), 0);
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_flush(), 0); }), lines{});
    // One record from the single write and two from the flush, in two requests.
    EXPECT_EQ(kesto_records().size(), 3u);
    EXPECT_EQ(vboard_request_count(), 2u);
}

TEST_F(KestoUsb, TheBulkBufferIsSharedWithTheConcentratorLink)
{
    connect(road::usb);
    ASSERT_EQ(kesto_com_set_write_mode(1), 0);
    // Each link has its own write mode, so both must be in bulk mode for their records to end up
    // in the one buffer.
    ASSERT_EQ(cnx_com_set_write_mode(1), 0);
    ASSERT_EQ(kesto_com_w(0xC1, d, 0), 0);
    ASSERT_EQ(cnx_com_w(0, 0x0100, 0x5A), 0);
    ASSERT_EQ(kesto_com_w(0x0D, d, 3), 0);
    /* the kesto's flush sends the concentrator's record too */
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_flush(), 0); }), lines{});
    ASSERT_EQ(vboard_request_count(), 1u);
    size_t others = 0;
    // Three records left in one request, two for the kesto and one for the concentrator. The
    // register values below show that each reached its own chip.
    EXPECT_EQ(kesto_records(&others).size(), 2u);
    EXPECT_EQ(others, 1u);
    EXPECT_EQ(vboard_reg_get(0x0100), 0x5A);
    EXPECT_EQ(vkesto_reg_get(0x089B), 0x00);
    /* and the concentrator's flush finds nothing left */
    EXPECT_EQ(printed([] { EXPECT_EQ(cnx_com_flush(), 0); }), lines({"INFO: no SPI request to flush"}));
    // The concentrator's flush had nothing left to send, so the number of requests stays at one.
    EXPECT_EQ(vboard_request_count(), 1u);
}

TEST_F(KestoUsb, FailedFlushReturnsTheMcuResultInSingleModeWithTheCounterAtZero)
{
    connect(road::usb);
    ASSERT_EQ(kesto_com_set_write_mode(1), 0);
    ASSERT_EQ(kesto_com_w(0xC1, d, 0), 0);
    ASSERT_EQ(kesto_com_w(0xC1, d, 0), 0);
    // The first record passes and the second fails, so the MCU layer's line names record 1.
    vkesto_fail(1, 1);
    const lines want = concat(mcu_record_failed(1), {"ERROR: mcu_spi_flush: failed to write SPI requests to MCU",
                                                     "ERROR: Failed to flush kesto USB write buffer"});
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_flush(), -1); }), want);
    // The records are dropped although the flush failed. A caller that wants them sent has to
    // store them again.
    EXPECT_EQ(mcu_spi_bulk_buffer()->count, 0);
    /* what follows: single mode, ids from 0 */
    uint8_t b[1] = {0};
    // A read would be refused in bulk mode, so its success proves that the failed flush returned
    // the transport to single mode.
    EXPECT_EQ(kesto_com_r(0xC0, b, 1), 0);
    ASSERT_EQ(kesto_com_set_write_mode(1), 0);
    ASSERT_EQ(kesto_com_w(0xC1, d, 0), 0);
    ASSERT_EQ(kesto_com_flush(), 0);
    // The counter starts again at 0 after a failure too, so the new batch does not continue the
    // old numbering.
    EXPECT_EQ(kesto_records().back().id, 0);
}

TEST_F(KestoUsb, StoreRefusedByAFullBufferStillCounts)
{
    connect(road::usb);
    ASSERT_EQ(kesto_com_set_write_mode(1), 0);
    for (int i = 0; i < SPI_BULK_MAX_RECORDS; i++)
        ASSERT_EQ(kesto_com_w(0xC1, d, 0), 0);
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_com_w(0xC1, d, 0), -1); }),
              lines({"ERROR: cannot insert a new SPI request in bulk buffer - too many requests"}));
    /* 256 attempts: the 8-bit id is back at 0, but the 255 stored records
     * still go out with this transport's flush */
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_flush(), 0); }), lines{});
    EXPECT_EQ(mcu_spi_bulk_buffer()->count, 0);
    EXPECT_EQ(kesto_records().size(), static_cast<size_t>(SPI_BULK_MAX_RECORDS));
    ASSERT_EQ(kesto_com_set_write_mode(1), 0);
    ASSERT_EQ(kesto_com_w(0xC1, d, 0), 0);
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_flush(), 0); }), lines{});
    EXPECT_EQ(kesto_records().size(), static_cast<size_t>(SPI_BULK_MAX_RECORDS) + 1);
    EXPECT_EQ(kesto_records().back().id, 0);
}

/* However many stores the 8-bit id has counted, a flush sends every record
 * stored, and a command sent after it never goes out before them. */
TEST_F(KestoUsb, FlushAfterTheIdWrapsSendsEveryStoredRecordBeforeTheNextCommand)
{
    connect(road::usb);
    ASSERT_EQ(kesto_com_set_write_mode(1), 0);
    for (int i = 0; i < SPI_BULK_MAX_RECORDS; i++) {
        const uint8_t p = static_cast<uint8_t>(i);
        ASSERT_EQ(kesto_com_w(0x0D, &p, 1), 0);
    }
    (void)printed([&] { EXPECT_EQ(kesto_com_w(0x0D, d, 1), -1); });
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_flush(), 0); }), lines{});
    const uint8_t last = 0xEE;
    ASSERT_EQ(kesto_com_w(0x8A, &last, 1), 0);

    const auto rec = kesto_records();
    ASSERT_EQ(rec.size(), static_cast<size_t>(SPI_BULK_MAX_RECORDS) + 1);
    for (int i = 0; i < SPI_BULK_MAX_RECORDS; i++) {
        EXPECT_EQ(rec[i].exchange, 0u) << i;
        EXPECT_EQ(rec[i].id, i) << i;
        EXPECT_EQ(rec[i].frame, bytes({0x0D, static_cast<uint8_t>(i)})) << i;
    }
    EXPECT_EQ(rec.back().exchange, 1u) << "the single-mode command comes after the flushed ones";
    EXPECT_EQ(rec.back().frame, bytes({0x8A, 0xEE}));
    EXPECT_EQ(vboard_request_count(), 2u);
}

/* ------------------------------------------- a handle borrowed from a link */

/* Over USB the kesto holds a copy of the concentrator link's handle. Once
 * that link is closed, or replaced by a second open, the copy names a freed
 * cell: a transfer through it sends nothing, anywhere, and says why. */
TEST_F(KestoUsb, TransfersOverTheHandleOfAClosedConcentratorLinkSendNothing)
{
    const lines gone_w{"ERROR: kesto_com_w: the concentrator link that the kesto was opened on is closed"};
    const lines gone_r{"ERROR: kesto_com_r: the concentrator link that the kesto was opened on is closed"};
    const lines gone_flush{"ERROR: kesto_com_flush: the concentrator link that the kesto was opened on is closed"};
    for (const bool reopen : {false, true}) {
        connect(road::usb);
        if (reopen)
            open_concentrator(); /* closes the first link, opens another */
        else
            (void)printed([] { EXPECT_EQ(cnx_com_close(), 0); });
        /* anything that takes the freed descriptor number meanwhile */
        char name[] = "/tmp/kesto_borrowedXXXXXX";
        const int other = mkstemp(name);
        ASSERT_GE(other, 0);
        unlink(name);
        clear_logs();

        uint8_t b[2] = {0x31, 0x32};
        EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_com_w(0xC1, d, 3), -1); }), gone_w) << reopen;
        EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_com_r(0xC0, b, 2), -1); }), gone_r) << reopen;
        EXPECT_EQ(bytes(b, b + 2), bytes({0x31, 0x32})) << reopen;
        ASSERT_EQ(kesto_com_set_write_mode(1), 0);
        EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_flush(), -1); }), gone_flush) << reopen;
        ASSERT_EQ(kesto_com_set_write_mode(0), 0);
        EXPECT_EQ(vboard_request_count(), 0u) << reopen;
        EXPECT_EQ(lseek(other, 0, SEEK_END), 0) << reopen << ": nothing written into the other file";
        close(other);

        /* closing the kesto and opening it on the live link puts it right */
        EXPECT_EQ(kesto_com_close(), 0);
        if (!reopen)
            open_concentrator();
        ASSERT_EQ(kesto_com_open(1, nullptr), 0);
        clear_logs();
        EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_com_w(0xC1, d, 3), 0); }), lines{}) << reopen;
        EXPECT_EQ(kesto_records().size(), 1u) << reopen;
        (void)printed([] {
            kesto_com_close();
            cnx_com_close();
        });
        vboard_stop();
    }
}

/* The order the link asks for, kesto first, keeps working as it did. */
TEST_F(KestoUsb, ClosingTheKestoBeforeTheConcentratorLinkIsQuiet)
{
    connect(road::usb);
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_com_w(0xC1, d, 3), 0); }), lines{});
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_close(), 0); }), lines{});
    EXPECT_EQ(printed([] { EXPECT_EQ(cnx_com_close(), 0); }), lines({"Closing USB communication interface"}));
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_com_w(0xC1, d, 3), -1); }), lines{}) << "not open: silent, as before";
}

/* --------------------------------------------------- opening over an open link */

/* A second open without a close gives back what the link held: the first
 * spidev descriptor and its handle (LeakSanitizer sees the cell). */
TEST_F(KestoBoard, OpeningAgainReleasesTheSpiHandleTheLinkHeld)
{
    start_kesto();
    open_concentrator();
    const int base = open_fd_count();
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_open(0, kKestoNode), 0); }), lines{}) << i;
        EXPECT_EQ(open_fd_count(), base + 1) << i;
    }
    /* SPI to USB: the spidev descriptor goes, the borrowed handle is not ours */
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_open(1, nullptr), 0); }), lines{});
    EXPECT_EQ(open_fd_count(), base);
    const uint8_t b = 0;
    clear_logs();
    EXPECT_EQ(kesto_com_w(0xC1, &b, 0), 0);
    EXPECT_EQ(kesto_records().size(), 1u);
    EXPECT_EQ(kesto_transfers().size(), 0u);
    /* and USB to SPI leaves the concentrator's link alone */
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_open(0, kKestoNode), 0); }), lines{});
    EXPECT_EQ(open_fd_count(), base + 1);
    EXPECT_EQ(kesto_com_w(0xC1, &b, 0), 0);
    EXPECT_EQ(kesto_transfers().size(), 1u);
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_close(), 0); }), lines{});
    EXPECT_EQ(open_fd_count(), base);
    EXPECT_NE(cnx_com_target(), nullptr);
    /* a wrong com type over an SPI link releases it too */
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_open(0, kKestoNode), 0); }), lines{});
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_open(7, nullptr), -1); }),
              lines({"ERROR: kesto_com_open: wrong COM type"}));
    EXPECT_EQ(open_fd_count(), base);
}

TEST_F(KestoUsb, ReadAnsweredByAShortAcknowledgeIsRefused)
{
    connect(road::usb);
    uint8_t b[2] = {0x31, 0x32};
    /* an acknowledge with no record at all: the MCU layer refuses it */
    vboard_fault(VBOARD_FAULT_SHORT, REQ_MULTIPLE_SPI, 0, 1, 8);
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_com_r(0xC0, b, 2), -1); }),
              lines({"ERROR: mcu_spi_write: ACK_MULTIPLE_SPI answers 0 of 1 SPI requests",
                     "ERROR: invalid REQ_MULTIPLE_SPI ack"}));
    EXPECT_EQ(bytes(b, b + 2), bytes({0x31, 0x32}));
    // The fault was spent on the first read, so the same call now succeeds and no trace of the bad
    // answer remains.
    EXPECT_EQ(kesto_com_r(0xC0, b, 2), 0);
    EXPECT_EQ(bytes(b, b + 2), bytes({0xA3, 0xA3}));
}

TEST_F(KestoUsb, WithoutAConcentratorLinkEveryTransferFailsSilently)
{
    start_kesto();
    // The open succeeds with no concentrator link behind it. The lack shows only at the first
    // transfer, which returns -1 and prints nothing, so the return value of the open alone proves
    // little.
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_open(1, nullptr), 0); }), lines{});
    const uint8_t b = 0;
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_com_w(0xC1, &b, 0), -1); }), lines{});
    EXPECT_EQ(kesto_com_close(), 0);
}

TEST_F(KestoUsb, TheMcuRoadRefusesAConcentratorLinkOverSpi)
{
    start_kesto();
    (void)printed([] { ASSERT_EQ(cnx_com_open(0, "/dev/spidev0.0"), 0); });
    // The USB road goes through the concentrator's MCU, so a concentrator opened over SPI cannot
    // carry it. The open itself refuses this case, unlike the one with no concentrator link at
    // all.
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_open(1, nullptr), -1); }),
              lines({"ERROR: kesto_com_open: the concentrator link is not open over USB"}));
    const uint8_t b = 0;
    EXPECT_EQ(printed([&] { EXPECT_EQ(kesto_com_w(0xC1, &b, 0), -1); }), lines{});
    EXPECT_EQ(vboard_spi_count(), 0u) << "nothing reached the concentrator's bus";
    EXPECT_EQ(kesto_com_close(), 0);
}

/* ---------------------------------------------------------- the com type */

TEST_F(KestoUsb, ABadComTypeStaysAndEveryOperationSaysSo)
{
    connect(road::usb);
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_open(5, nullptr), -1); }),
              lines({"ERROR: kesto_com_open: wrong COM type"}));
    /* the borrowed handle is still set, the type is not one of ours */
    const uint8_t b = 0;
    uint8_t r[1] = {0};
    EXPECT_EQ(printed([&] {
                  EXPECT_EQ(kesto_com_w(0xC1, &b, 0), -1);
                  EXPECT_EQ(kesto_com_r(0xC0, r, 1), -1);
              }),
              lines(2, "ERROR: wrong communication type (SHOULD NOT HAPPEN)"));
    /* each names the line it has always named */
    EXPECT_EQ(printed([] {
                  EXPECT_EQ(kesto_com_set_write_mode(1), -1);
                  EXPECT_EQ(kesto_com_flush(), -1);
              }),
              lines({"ERROR(kesto_com_set_write_mode:157): wrong communication type (SHOULD NOT HAPPEN)",
                     "ERROR(kesto_com_flush:172): wrong communication type (SHOULD NOT HAPPEN)"}));
    EXPECT_EQ(vboard_request_count(), 0u);
    EXPECT_EQ(printed([] { EXPECT_EQ(kesto_com_close(), -1); }), lines({"ERROR: kesto_com_close: kesto not connected"}));
}

} // namespace
