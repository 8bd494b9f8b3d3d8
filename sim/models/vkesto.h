/*
 * The virtual kesto: the board's auxiliary radio, reached on both of its
 * roads: the MCU's device selector 1 and the kesto's own spidev node. It
 * decodes every command frame (opcode, then parameter bytes, answered in the
 * same transfer) and keeps the chip's state:
 *
 * - registers: the version text at 0x0320 (15 characters), the patch control
 *   0x0610, the patch image area 0x8000..0x8607, 0x089B (scan and
 *   listen-before-talk control), 0x08AC, the scan status 0x07CD and the 33
 *   scan counts from 0x0401 (16 bits each, high byte first);
 * - the status byte of command 0xC0 (0xA3 by default, 0x22 under the mask);
 * - the patch: after a complete load sequence (0x0610 <- 0x10, every word of
 *   the image it was built with at 0x8000 + 4 i, 0x0610 <- 0x00, 0xD9) the
 *   version text ends in "2D06"; a wrong or partial image leaves it as it was;
 * - spectral scans: 0x9B starts one (status 0x0F); it completes (0xFF, counts
 *   filled with a noise histogram of nb_scan samples) once nb_scan times
 *   scan_us_per_sample have passed, and 0x089B <- 0x00 aborts it (0xF0);
 *   the noise is a quiet floor (around -72 to -88 dBm, moving a little with
 *   the frequency) unless a busy channel is near the tuned frequency
 *   (vkesto_set_busy): then most samples sit around its level;
 * - the image calibration error bit (bit 4 of the third byte answered to
 *   0x17), on demand;
 * - failed transfers on demand: over the MCU the record's SPI status is
 *   SPI_STATUS_FAIL, on the spidev node the transfer comes back short.
 *
 * Reads answer the status byte during the first bytes, then the data; the
 * register read 0x1D answers the registers from the fourth byte after its
 * opcode on. One kesto per process; attach it after each vboard_start.
 */
#ifndef MELVO_VKESTO_H
#define MELVO_VKESTO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VKESTO_VERSION_ROM "KESTO ROM  1A00"    /* version text before a patch */
#define VKESTO_VERSION_PATCHED "KESTO PRAM 2D06" /* after a complete load */

typedef struct vkesto_config {
    uint8_t status;              /* byte answered to 0xC0 */
    unsigned scan_us_per_sample; /* scan time per sample; 0: a scan completes at once */
    int calibration_error;       /* answer 0x17 with the image calibration error bit */
} vkesto_config;

void vkesto_config_default(vkesto_config *cfg);

/* Plugs the kesto into the running board: on the MCU's device selector 1,
 * and, when spidev_path is not null, on a spidev node of its own. The chip
 * starts fresh (registers cleared, ROM version, no patch). 0 / -1. */
int vkesto_attach(const vkesto_config *cfg, const char *spidev_path);

void vkesto_set_status(uint8_t status);
void vkesto_set_calibration_error(int on);
void vkesto_set_scan_us_per_sample(unsigned us);
/* The noise a scan sees: a bell around level `centre` (0 to 32) with a
 * standard deviation of `spread` levels. A negative centre brings back the
 * default, a level near 18 to 22 that moves with the frequency. */
void vkesto_set_scan_noise(double centre, double spread);
/* The image whose load makes the chip report "2D06" (by default the one the
 * library is built with). count words, at most 386. */
void vkesto_set_image(const uint32_t *words, size_t count);
/* The next `times` frames (-1: all) after the first `after` ones from now
 * fail; a failed frame does not reach the chip. */
void vkesto_fail(unsigned after, int times);

/* Busy channels, the air around the chip rather than the chip itself (a new
 * vkesto_attach keeps them): a receiver tuned less than VKESTO_BUSY_REACH_HZ
 * from a busy channel's frequency hears 60 % of its samples around the
 * channel's level (in dBm as read with an RSSI offset of 0; from -128 to 0),
 * the rest on the floor. At most VKESTO_BUSY_MAX. */
#define VKESTO_BUSY_MAX 64
#define VKESTO_BUSY_REACH_HZ 75000u

typedef struct vkesto_busy {
    uint32_t freq_hz;
    int level_dbm;
} vkesto_busy;

void vkesto_set_busy(const vkesto_busy *channels, size_t count);
/* The same from text: "HZ:DBM[,HZ:DBM...]" (868300000:-60,868900000:-85);
 * 0, or -1 with the channels unchanged and *error (may be null) naming the
 * part that is wrong. */
int vkesto_set_busy_text(const char *text, const char **error);

/* The chip's state. */
uint8_t vkesto_reg_get(uint16_t address);
void vkesto_reg_set(uint16_t address, uint8_t value);
int vkesto_patched(void);

/* Frames the chip received (failed ones are not among them), whole. */
size_t vkesto_frame_count(void);
size_t vkesto_frame(size_t index, uint8_t *buf, size_t capacity); /* returns its length */
void vkesto_clear_log(void);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_VKESTO_H */
