/*
 * melvo_kesto: the kesto's register access, status, patch image load,
 * calibration, RX set-up and bring-up, each a complete sequence of commands
 * through kesto_com (listen-before-talk and the spectral scans are in
 * melvo_kesto_scan). The module keeps no state: what a sequence leaves
 * behind lives in the chip and, over USB after a failed tuning, in the
 * transport's write mode and the bulk buffer.
 */
#include "melvo_log_print.h"
#include "melvo_kesto.h"

#include "kesto_com.h"
#include "kesto_com_discard.h"
#include "melvo_aux.h"
#include "melvo_kesto_command.h"
#include "melvo_mcu.h"
#include "melvo_mcu_bulk.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>

// Drives the radio with opcodes and byte payloads; register accesses put a 16-bit address, high
// byte first, in front of the data. Loading the patch image and the basic set-up both request
// standby and check the status before going on. Tuning stores its commands in bulk mode and sends
// them with one flush at the end; over USB no read works in between, so nothing in that sequence
// may query the chip. A spectral scan is started, polled through its status and then fetched,
// while listen-before-talk has only a start and a stop.
const uint32_t pram[KESTO_PRAM_SIZE] = {
#include "kesto_pram_table.inc"
};

const char kesto_pram_version_string[5] = "2D06";

/* ----------------------------------------------------------------- link */

int kesto_connect(int com_type, const char *device_path)
{
    if (com_type == 0 && device_path == NULL) {
        melvo_printf("ERROR: %s: unspecified COM path to connect to kesto radio\n", "kesto_connect");
        return -1;
    }
    return kesto_com_open(com_type, device_path);
}

int kesto_disconnect(void)
{
    return kesto_com_close();
}

int kesto_reg_w(uint8_t op_code, const uint8_t *data, uint16_t size)
{
    // NULL is refused even with size 0, so a command without payload still needs a valid pointer.
    if (data == NULL)
        return -1;
    return command(op_code, data, size);
}

int kesto_reg_r(uint8_t op_code, uint8_t *data, uint16_t size)
{
    if (data == NULL)
        return -1;
    if (kesto_com_r(op_code, data, size) != 0) {
        melvo_printf("%s\n", line_read);
        return -1;
    }
    return 0;
}

/* --------------------------------------------------------------- status */

int kesto_get_status(uint8_t *status)
{
    if (status == NULL)
        return -1;
    uint8_t byte = 0;
    /* A failed read has printed its line and left the byte at 0; the caller
     * still learns of it from the result. */
    const int ret = kesto_reg_r(OP_GET_STATUS, &byte, 1);
    *status = (uint8_t)(byte & KESTO_STATUS_MASK);
    return ret;
}

int kesto_check_status(uint8_t expected_status)
{
    uint8_t status = 0;
    (void)kesto_get_status(&status);
    if (status == expected_status)
        return 0;
    melvo_printf("ERROR: %s: KESTO status is not as expected: got:0x%02X expected:0x%02X\n", "kesto_check_status",
           (unsigned int)status, (unsigned int)expected_status);
    return -1;
}

/* ---------------------------------------------------------- patch image */

int kesto_pram_get_version(char *version_str)
{
    if (version_str == NULL)
        return -1;

    /* Address, one zero byte, then one byte per character register. */
    uint8_t p[19];
    memset(p, 0, sizeof p);
    p[0] = (uint8_t)(REG_VERSION >> 8);
    p[1] = (uint8_t)(REG_VERSION & 0xFF);
    if (kesto_com_r(OP_REG_READ, p, 18) != 0) {
        melvo_printf("%s\n", line_read);
        melvo_printf("ERROR: failed to read KESTO PRAM version\n");
        return -1;
    }
    p[18] = 0;
    strncpy(version_str, (const char *)p + 3, 16);
    version_str[16] = '\0';
    return 0;
}

/* How a patch load sends the image's writes: one exchange each, or stored in
 * the MCU's bulk buffer and flushed whenever the next record would not fit. */
struct image_writer {
    int bulk;
    unsigned int stored;    /* records of the image waiting in the bulk buffer */
    unsigned int exchanges; /* exchanges (over SPI: transfers) made so far */
};

/* Sends what the bulk buffer holds; 0, or -1 after the transport's lines and
 * the write line. */
static int image_flush(struct image_writer *w)
{
    w->stored = 0;
    w->exchanges++;
    if (kesto_com_flush() != 0) {
        melvo_printf("%s\n", line_write);
        return -1;
    }
    return 0;
}

/* Whether one more record of `size` parameter bytes would not fit the bulk
 * buffer (a kesto record transfers its op code and its parameter bytes). */
static int bulk_buffer_full_for(uint16_t size)
{
    return mcu_spi_bulk_room((uint16_t)(size + 1)) == 0;
}

/* One write of the image. In bulk mode the buffer is flushed first when the
 * record would not fit in it. Over SPI bulk mode does nothing and every write
 * is a transfer of its own: a record is known to be stored by the bulk
 * buffer growing. */
static int image_write(struct image_writer *w, uint8_t op_code, const uint8_t *data, uint16_t size)
{
    if (w->bulk && w->stored != 0 && bulk_buffer_full_for(size) && image_flush(w) != 0)
        return -1;
    if (w->bulk && kesto_com_set_write_mode(1) != 0)
        return -1;
    const unsigned int before = mcu_spi_queued_for(MCU_BULK_KESTO);
    const int ret = command(op_code, data, size);
    if (mcu_spi_queued_for(MCU_BULK_KESTO) > before)
        w->stored++;
    else
        w->exchanges++;
    return ret;
}

/* Writes the image: patch control on, the words, patch control off, 0xD9.
 * In bulk mode what is stored goes out before this returns, even after a
 * failure, so that no later flush sends part of an image; the chip then has
 * received the writes before the failed one, as in single mode. */
static int write_image(struct image_writer *w)
{
    const uint8_t on[3] = {(uint8_t)(REG_PRAM_CONTROL >> 8), (uint8_t)(REG_PRAM_CONTROL & 0xFF), 0x10};
    const uint8_t off[3] = {(uint8_t)(REG_PRAM_CONTROL >> 8), (uint8_t)(REG_PRAM_CONTROL & 0xFF), 0x00};
    const uint8_t none = 0;

    int ret = image_write(w, OP_REG_WRITE, on, sizeof on);
    for (unsigned int i = 0; ret == 0 && i < KESTO_PRAM_SIZE; i++) {
        const unsigned int address = KESTO_PRAM_ADDRESS + 4 * i;
        const uint8_t p[6] = {(uint8_t)(address >> 8), (uint8_t)(address & 0xFF), (uint8_t)(pram[i] >> 24),
                              (uint8_t)(pram[i] >> 16), (uint8_t)(pram[i] >> 8), (uint8_t)pram[i]};
        ret = image_write(w, OP_REG_WRITE, p, sizeof p);
    }
    if (ret == 0)
        ret = image_write(w, OP_REG_WRITE, off, sizeof off);
    if (ret == 0)
        ret = image_write(w, OP_PRAM_DONE, &none, 0);
    if (w->stored != 0 && image_flush(w) != 0)
        ret = -1;
    else if (w->bulk && kesto_com_set_write_mode(0) != 0)
        ret = -1;
    return ret;
}

/* The whole load, both ways: standby, status, version, image, version. The
 * status and version reads are single exchanges either way (reads are
 * refused in bulk mode). `name` fills the lines that name the function. */
static int load_steps(const char *name, struct image_writer *w)
{
    char version[KESTO_VERSION_SIZE];
    const uint8_t standby = 0x00;

    /* The status test that follows tells whether the chip took this. */
    (void)kesto_reg_w(OP_STANDBY, &standby, 1);
    w->exchanges += 2; /* the standby and the status read */
    if (kesto_check_status(KESTO_STATUS_STANDBY) != 0) {
        melvo_printf("ERROR: %s: KESTO status error\n", name);
        return -1;
    }
    w->exchanges++;
    if (kesto_pram_get_version(version) != 0) {
        melvo_printf("ERROR: %s: KESTO failed to get pram version\n", name);
        return -1;
    }
    melvo_printf("KESTO: PRAM version: %s\n", version);

    if (write_image(w) != 0)
        return -1;

    w->exchanges++;
    if (kesto_pram_get_version(version) != 0) {
        melvo_printf("ERROR: %s: KESTO failed to get pram version\n", name);
        return -1;
    }
    melvo_printf("KESTO: PRAM version: %s\n", version);

    if (strncmp(version + 11, kesto_pram_version_string, 4) != 0) {
        melvo_printf("ERROR: KESTO PRAM version mismatch (got:%s expected:%s)\n", version + 11, kesto_pram_version_string);
        return -1;
    }
    return 0;
}

static int load_pram(const char *name, int bulk, unsigned int *exchanges)
{
    struct image_writer w = {bulk, 0, 0};
    const int ret = load_steps(name, &w);
    if (exchanges != NULL)
        *exchanges = w.exchanges;
    return ret;
}

int kesto_load_pram(void)
{
    return load_pram("kesto_load_pram", 0, NULL);
}

int kesto_load_pram_bulk(unsigned int *exchanges)
{
    return load_pram("kesto_load_pram_bulk", 1, exchanges);
}

/* ---------------------------------------------------------- calibration */

/* Bands whose image calibration the chip knows, bounds included, and the
 * band edges (multiples of 4 MHz) command 0x98 takes for them. */
static const struct {
    // Limits in Hz. They leave out the round edges, so exactly 863000000 or 870000000 finds no
    // band. The edge bytes enclose the band: 0xD7 is 215 and 0xDB is 219, which at 4 MHz each give
    // 860 and 876 MHz.
    uint32_t from, to;
    uint8_t low, high;
} calibration_bands[] = {
    {430000001UL, 439999999UL, 0x6B, 0x6F},
    {470000001UL, 509999999UL, 0x75, 0x81},
    {779000001UL, 786999999UL, 0xC1, 0xC5},
    {863000001UL, 869999999UL, 0xD7, 0xDB},
    {902000001UL, 927999999UL, 0xE1, 0xE9},
};

/* The bandwidth byte of command 0x8B for a bandwidth code, or 0 for a code
 * the kesto cannot be configured for. */
static uint8_t bandwidth_byte(uint8_t bandwidth)
{
    return bandwidth == 4 ? 0x0A : bandwidth == 5 ? 0x09 : 0x00;
}

/* The calibration band of a frequency, or -1 outside every band. */
static int calibration_band(uint32_t freq_hz)
{
    for (size_t i = 0; i < sizeof calibration_bands / sizeof calibration_bands[0]; i++) {
        if (freq_hz >= calibration_bands[i].from && freq_hz <= calibration_bands[i].to)
            return (int)i;
    }
    return -1;
}

int kesto_calibrate(uint32_t freq_hz)
{
    uint8_t byte = 0;
    if (kesto_com_r(OP_GET_STATUS, &byte, 1) != 0) {
        melvo_printf("%s\n", line_read);
        return -1;
    }

    const int band = calibration_band(freq_hz);
    if (band < 0) {
        melvo_printf("ERROR: failed to calibrate kesto radio, frequency range not supported (%u)\n", (unsigned int)freq_hz);
        return -1;
    }

    const uint8_t edges[2] = {calibration_bands[band].low, calibration_bands[band].high};
    if (command(OP_CALIBRATE_IMAGE, edges, sizeof edges) != 0)
        return -1;

    wait_ms(10);

    uint8_t errors[3] = {0, 0, 0};
    if (kesto_com_r(OP_GET_ERRORS, errors, sizeof errors) != 0) {
        melvo_printf("%s\n", line_read);
        return -1;
    }
    if ((errors[2] & ERRORS_IMAGE_CALIBRATION) != 0) {
        melvo_printf("ERROR: kesto Image Calibration Error\n");
        return -1;
    }
    return 0;
}

/* --------------------------------------------------------------- set-up */

int kesto_setup(void)
{
    const uint8_t standby = 0x00;
    if (command(OP_STANDBY, &standby, 1) != 0)
        return -1;
    // A successful write shows only that the command was sent. The status shows whether the chip
    // is in standby, which the settings below are meant to follow.
    if (kesto_check_status(KESTO_STATUS_STANDBY) != 0)
        return -1;
    const uint8_t setup[2] = {0x80, 0x80};
    if (command(OP_SETUP, setup, sizeof setup) != 0)
        return -1;
    return reg_write_byte(REG_SETUP, 0xCB);
}

int kesto_set_rx_params(uint32_t freq_hz, uint8_t bandwidth)
{
    struct timeval tm;
    _meas_time_start(&tm);

    /* Over USB the commands below leave together in one MCU exchange. */
    if (kesto_com_set_write_mode(1) == -1)
        return -1;
    if (kesto_spectral_scan_abort() == -1)
        return -1;

    const uint8_t none = 0;
    if (command(OP_RX_STOP, &none, 0) != 0)
        return -1;

    const uint32_t word = (uint32_t)(((uint64_t)freq_hz << 25) / 32000000ULL);
    const uint8_t freq[4] = {(uint8_t)(word >> 24), (uint8_t)(word >> 16), (uint8_t)(word >> 8), (uint8_t)word};
    if (command(OP_SET_FREQUENCY, freq, sizeof freq) != 0)
        return -1;
    if (reg_write_byte(REG_SCAN_CONTROL, 0x14) != 0)
        return -1;
    if (command(OP_SET_PACKET_TYPE, &none, 1) != 0)
        return -1;

    const uint8_t bw = bandwidth_byte(bandwidth);
    if (bw == 0) {
        melvo_printf("ERROR: %s: Cannot configure kesto for bandwidth %u\n", "kesto_set_rx_params", (unsigned int)bandwidth);
        return -1;
    }
    const uint8_t modulation[8] = {0x00, 0x14, 0x00, 0x00, bw, 0x02, 0xE9, 0x0F};
    if (command(OP_SET_MODULATION, modulation, sizeof modulation) != 0)
        return -1;
    const uint8_t packet[9] = {0x00, 0x20, 0x05, 0x20, 0x00, 0x01, 0xFF, 0x00, 0x00};
    if (command(OP_SET_PACKET, packet, sizeof packet) != 0)
        return -1;
    const uint8_t rx[3] = {0xFF, 0xFF, 0xFF};
    if (command(OP_SET_RX, rx, sizeof rx) != 0)
        return -1;

    if (kesto_com_flush() != 0) {
        melvo_printf("ERROR: %s: Failed to flush kesto SPI\n", "kesto_set_rx_params");
        return -1;
    }
    if (kesto_com_set_write_mode(0) == -1)
        return -1;

    _meas_time_stop(4, tm, "kesto_set_rx_params");
    return 0;
}

/* ------------------------------------------------------------- bring-up */

/* A bring-up starts from single mode with nothing of an earlier failure (a
 * tuning that stopped in bulk mode) waiting to go out with its own flushes. */
static int bringup_from_single_mode(void)
{
    const int dropped = kesto_com_discard_stored();
    if (dropped < 0) {
        melvo_printf("ERROR: %s: kesto requests of an earlier failure wait in the bulk buffer beside the "
                     "concentrator's: flush them first\n", "kesto_bringup");
        return -1;
    }
    if (dropped > 0)
        melvo_printf("WARNING: %s: %d kesto requests left by an earlier failure were discarded\n", "kesto_bringup",
                     dropped);
    return 0;
}

int kesto_bringup(uint32_t freq_hz, uint8_t bandwidth)
{
    /* Both arguments are checked before anything is sent: a bad one found at
     * the tuning, the last step, would leave its commands queued. */
    if (calibration_band(freq_hz) < 0) {
        melvo_printf("ERROR: failed to calibrate kesto radio, frequency range not supported (%u)\n",
                     (unsigned int)freq_hz);
        return -1;
    }
    if (bandwidth_byte(bandwidth) == 0) {
        melvo_printf("ERROR: %s: Cannot configure kesto for bandwidth %u\n", "kesto_bringup", (unsigned int)bandwidth);
        return -1;
    }
    if (bringup_from_single_mode() != 0)
        return -1;
    if (kesto_load_pram_bulk(NULL) != 0)
        return -1;
    if (kesto_calibrate(freq_hz) != 0)
        return -1;
    if (kesto_setup() != 0)
        return -1;
    return kesto_set_rx_params(freq_hz, bandwidth);
}
