/**
 * @file
 * melvo_kesto: the auxiliary radio's driver. Bring-up (connect, status,
 * patch image, image calibration, base set-up, receiver tuning), then
 * listen-before-talk and spectral scans. Every operation sends a complete
 * sequence of kesto commands through kesto_com and keeps nothing between
 * calls.
 *
 * A bring-up, in order:
 * @code{.unparsed}
 *   kesto_connect(com_type, path)     over USB after cnx_com_open(1, ...)
 *   kesto_load_pram()                 patch image, checks the version "2D06"
 *                                     (kesto_load_pram_bulk: the same in six
 *                                     exchanges over USB instead of 392)
 *   kesto_calibrate(freq_hz)          image calibration for the band
 *   kesto_setup()
 *   kesto_set_rx_params(freq_hz, bw)  bw: 4 = 125 kHz, 5 = 250 kHz
 * @endcode
 * (kesto_bringup(freq_hz, bw) does the last four, with the bulk load) and
 * kesto_disconnect() before the concentrator link is closed.
 *
 * Register access goes through two commands: write 0x0D (address high byte,
 * low byte, bytes to write) and read 0x1D (address, one zero byte, one zero
 * byte per register; the registers come back from position 3 on).
 */
#ifndef MELVO_KESTO_H
#define MELVO_KESTO_H

#include "melvo_export.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KESTO_PRAM_SIZE 386          /**< words of the patch image */
#define KESTO_PRAM_ADDRESS 0x8000    /**< where word 0 goes; word i at + 4 * i */
#define KESTO_STATUS_MASK 0x7E       /**< bits 1 to 6 of the status byte */
#define KESTO_STATUS_STANDBY 0x22    /**< masked status the bring-up expects */
#define KESTO_VERSION_SIZE 17        /**< version text buffer: 15 characters read, always terminated */
#define KESTO_SCAN_LEVELS 33         /**< levels of a spectral scan */

/* The patch image (built from the image file named at configure time) and
 * the version the chip reports once it is loaded, at offsets 11 to 14 of its
 * version text. */
/** The patch image kesto_load_pram() writes, #KESTO_PRAM_SIZE 32-bit
 * words, built from the image file named at configure time. */
MELVO_API extern const uint32_t pram[KESTO_PRAM_SIZE];
/** The version a loaded patch reports at offsets 11 to 14 of the version
 * text, "2D06". */
MELVO_API extern const char kesto_pram_version_string[5];

/* State of a spectral scan, from the scan status register 0x07CD. */
/** State of a spectral scan, from the scan status register 0x07CD. */
typedef enum cnx_spectral_scan_status {
    CNX_SPECTRAL_SCAN_STATUS_NONE = 0,     /**< 0x00: no scan */
    CNX_SPECTRAL_SCAN_STATUS_ON_GOING = 1, /**< 0x0F: running */
    CNX_SPECTRAL_SCAN_STATUS_ABORTED = 2,  /**< 0xF0: aborted */
    CNX_SPECTRAL_SCAN_STATUS_COMPLETED = 3, /**< 0xFF: results ready */
    CNX_SPECTRAL_SCAN_STATUS_UNKNOWN = 4,  /**< any other byte */
    /* Keeps the enumeration 32 bits wide on every compiler, so that any
     * 32-bit value a caller passes is a value of the type. */
    CNX_SPECTRAL_SCAN_STATUS_FORCE_32BIT = 0x7FFFFFFF /**< never reported: keeps the type 32 bits wide */
} cnx_spectral_scan_status;

/* Link. Over USB device_path may be null. */
/**
 * Connects to the kesto (kesto_com_open()).
 *
 * @param com_type    #CNX_COM_SPI with the kesto's spidev device, or
 *                    #CNX_COM_USB after cnx_com_open() over USB.
 * @param device_path the kesto's spidev device; may be null over USB.
 * @return 0, or -1: "ERROR: kesto_connect: unspecified COM path to connect
 *         to kesto radio" for SPI without a path (nothing stored), or as
 *         kesto_com_open().
 */
MELVO_API int kesto_connect(int com_type, const char *device_path);
/**
 * Disconnects from the kesto (kesto_com_close()); over USB call it before
 * cnx_com_close().
 *
 * @return 0, or -1 as kesto_com_close().
 */
MELVO_API int kesto_disconnect(void);

/* One command with an error line of its own on failure. */
/**
 * Sends one kesto command.
 *
 * @param op_code the command.
 * @param data    its @p size parameter bytes; null is refused without a
 *                line.
 * @param size    parameter bytes.
 * @return 0, or -1 with "ERROR: COM ERROR DURING KESTO RADIO REGISTER WRITE"
 *         after the transport's line.
 */
MELVO_API int kesto_reg_w(uint8_t op_code, const uint8_t *data, uint16_t size);
/**
 * Sends one kesto command and returns its answer in place.
 *
 * @param op_code the command.
 * @param data    in, the parameter bytes; out, the answer. Null is refused
 *                without a line.
 * @param size    parameter bytes.
 * @return 0, or -1 with "ERROR: COM ERROR DURING KESTO RADIO REGISTER READ".
 */
MELVO_API int kesto_reg_r(uint8_t op_code, uint8_t *data, uint16_t size);

/* The status byte (command 0xC0) AND KESTO_STATUS_MASK. kesto_get_status
 * returns -1 when the read failed, storing 0x00, and -1 for a null status;
 * kesto_check_status takes a failed read for status 0x00. */
/**
 * Reads the status byte (command 0xC0) under #KESTO_STATUS_MASK.
 *
 * @param status receives the masked status; 0x00 when the read failed.
 * @return 0, or -1 when the read failed (its lines; 0x00 is stored) or
 *         @p status is null, so a dead link is not taken for status 0x00.
 */
MELVO_API int kesto_get_status(uint8_t *status);
/**
 * Checks the masked status against @p expected_status; a failed read counts
 * as status 0x00.
 *
 * @param expected_status the masked status wanted, such as
 *                        #KESTO_STATUS_STANDBY.
 * @return 0, or -1 with "ERROR: kesto_check_status: KESTO status is not as
 *         expected: got:0xNN expected:0xNN".
 */
MELVO_API int kesto_check_status(uint8_t expected_status);

/* version_str: at least KESTO_VERSION_SIZE bytes. */
/**
 * Reads the chip's version text (registers from 0x0320): "KESTO ROM  1A00"
 * before the patch, "KESTO PRAM 2D06" after it.
 *
 * @param version_str at least #KESTO_VERSION_SIZE bytes; receives 15
 *                    characters and a terminating zero. Null is refused.
 * @return 0, or -1 with the read line and "ERROR: failed to read KESTO PRAM
 *         version" (@p version_str untouched).
 */
MELVO_API int kesto_pram_get_version(char *version_str);
/* Writes the image as KESTO_PRAM_SIZE register writes in the transport's
 * current write mode, and checks the version before and after. */
/**
 * Loads the patch image: standby, a check of status #KESTO_STATUS_STANDBY,
 * the version ("KESTO: PRAM version: ..."), patch control on, the
 * #KESTO_PRAM_SIZE words, patch control off, command 0xD9, and the version
 * again, printed and checked against #kesto_pram_version_string.
 *
 * Over USB the words go out in the transport's current write mode: one
 * exchange each in single mode.
 *
 * @return 0, or -1 with "ERROR: kesto_load_pram: KESTO status error",
 *         "ERROR: kesto_load_pram: KESTO failed to get pram version", a write
 *         line, or "ERROR: KESTO PRAM version mismatch (got:V
 *         expected:2D06)". Cut short mid-image it leaves patch control on
 *         and the image part written, the chip on its old version: run the
 *         whole load again.
 */
MELVO_API int kesto_load_pram(void);
/**
 * The same load as kesto_load_pram(): the same frames in the same order, the
 * same checks and lines (naming kesto_load_pram_bulk), in the fewest
 * exchanges over USB. The image's writes are stored in the MCU's bulk buffer
 * and flushed each time the next one would not fit (389 records: two
 * exchanges); the status and version reads go singly; six exchanges in all.
 * Over SPI it is kesto_load_pram()'s sequence, one transfer per command.
 *
 * Once the image has begun, the transport is in single mode on return with
 * nothing of the image left stored, even after a failure (the chip has then
 * received what preceded it; over USB, the rest of the failed exchange too).
 *
 * @param exchanges may be null; receives the MCU exchanges, or over SPI the
 *                  transfers, that were made.
 * @return 0, or -1 with the lines of kesto_load_pram(), naming
 *         kesto_load_pram_bulk.
 */
MELVO_API int kesto_load_pram_bulk(unsigned int *exchanges);
/**
 * Image calibration for the band holding @p freq_hz: 430-440, 470-510,
 * 779-787, 863-870 or 902-928 MHz (the band edges excluded), then a 10 ms
 * wait and a check of the chip's error bits.
 *
 * @param freq_hz the frequency the kesto will receive on.
 * @return 0, or -1 with the read or write line, "ERROR: failed to calibrate
 *         kesto radio, frequency range not supported (F)" (nothing sent
 *         after the status read), or "ERROR: kesto Image Calibration Error".
 */
MELVO_API int kesto_calibrate(uint32_t freq_hz);
/**
 * Base set-up: standby, a check of status #KESTO_STATUS_STANDBY, command
 * 0x8F and register 0x08AC.
 *
 * @return 0, or -1 with the write line or the status line; the steps before
 *         it stay done.
 */
MELVO_API int kesto_setup(void);
/* Runs in bulk mode over USB (one exchange); a failure after the first step
 * leaves the transport in bulk mode with the commands issued so far stored. */
/**
 * Tunes the receiver: aborts any scan, stops reception, sets the frequency,
 * the scan control, the packet type, the modulation for @p bandwidth, the
 * packet parameters and reception. Over USB the commands go out in bulk
 * mode, as one exchange at the end.
 *
 * @param freq_hz   the frequency.
 * @param bandwidth 4 = 125 kHz or 5 = 250 kHz; any other is refused with
 *                  "ERROR: kesto_set_rx_params: Cannot configure kesto for
 *                  bandwidth N".
 * @return 0, or -1. Over USB a failure after the first step leaves the
 *         transport in bulk mode with the commands issued so far stored in
 *         the shared bulk buffer: the kesto's next read is refused and the
 *         next flush (by the kesto or the concentrator link) sends them.
 *         Recover with kesto_com_flush() (sends them, back to single mode) or
 *         kesto_com_set_write_mode(0) (keeps them for the next flush), then
 *         call again. A failed flush ("ERROR: kesto_set_rx_params: Failed to
 *         flush kesto SPI") leaves single mode and an empty buffer.
 */
MELVO_API int kesto_set_rx_params(uint32_t freq_hz, uint8_t bandwidth);
/**
 * The whole bring-up on an open kesto link: kesto_load_pram_bulk(),
 * kesto_calibrate(), kesto_setup(), kesto_set_rx_params(); over USB 14 MCU
 * exchanges.
 *
 * Both arguments are checked before anything is sent: "ERROR: failed to
 * calibrate kesto radio, frequency range not supported (F)" or "ERROR:
 * kesto_bringup: Cannot configure kesto for bandwidth B". It then starts in
 * single mode, dropping the kesto's records that an earlier failed tuning
 * left in the bulk buffer ("WARNING: kesto_bringup: N kesto requests left by
 * an earlier failure were discarded"); while concentrator records wait
 * beside them it sends nothing and fails with "ERROR: kesto_bringup: kesto
 * requests of an earlier failure wait in the bulk buffer beside the
 * concentrator's: flush them first".
 *
 * @param freq_hz   the frequency to receive on (and the band to calibrate).
 * @param bandwidth 4 = 125 kHz, 5 = 250 kHz.
 * @return 0, or -1 at the first step that failed, after its lines; what that
 *         step leaves is what its own call leaves.
 */
MELVO_API int kesto_bringup(uint32_t freq_hz, uint8_t bandwidth);

/* Listen-before-talk: scan_time_us is 128 or 5000; returns after it. */
/**
 * Starts listen-before-talk and returns once @p scan_time_us has passed.
 *
 * @param scan_time_us  128 or 5000; any other is refused with "ERROR: wrong
 *                      scan_time_us value" and nothing sent.
 * @param threshold_dbm the level, in dBm, above which the channel is busy.
 * @return 0, or -1 with the write line.
 */
MELVO_API int kesto_lbt_start(uint32_t scan_time_us, int8_t threshold_dbm);
/**
 * Stops listen-before-talk: scan control off, reception stopped.
 *
 * @return 0, or -1 with the write line.
 */
MELVO_API int kesto_lbt_stop(void);

/* Spectral scan: started with nb_scan samples, polled through its status,
 * read as 33 levels (rssi_offset - 4 i; the last repeats the one before it)
 * and a count for each. */
/**
 * Starts a spectral scan of @p nb_scan samples (command 0x9B); poll
 * kesto_spectral_scan_status() until it completes.
 *
 * @param nb_scan samples to take.
 * @return 0, or -1 with the write line.
 */
MELVO_API int kesto_spectral_scan_start(uint16_t nb_scan);
/**
 * Reads the scan status register.
 *
 * @param status receives the state; null is refused without a line.
 * @return 0, or -1 with the read line (@p status untouched). Over USB it is
 *         refused in bulk mode.
 */
MELVO_API int kesto_spectral_scan_status(cnx_spectral_scan_status *status);
/**
 * Reads a completed scan: #KESTO_SCAN_LEVELS levels and the count of samples
 * at each.
 *
 * @param rssi_offset the level of the first step, in dB.
 * @param levels_dbm  receives #KESTO_SCAN_LEVELS levels: @p rssi_offset - 4 i,
 *                    the last one the same as the one before it. Null is
 *                    refused.
 * @param results     receives the #KESTO_SCAN_LEVELS counts. Null is refused.
 * @return 0, or -1 with the read line (both arrays untouched).
 */
MELVO_API int kesto_spectral_scan_get_results(int8_t rssi_offset, int16_t *levels_dbm, uint16_t *results);
/**
 * Aborts a running scan (scan control off); the status then reads
 * #CNX_SPECTRAL_SCAN_STATUS_ABORTED.
 *
 * @return 0, or -1 with the write line.
 */
MELVO_API int kesto_spectral_scan_abort(void);
/**
 * @param status a scan state.
 * @return its name, such as "CNX_SPECTRAL_SCAN_STATUS_COMPLETED", or
 *         "CNX_SPECTRAL_SCAN_STATUS_UNKNOWN" for any other value.
 */
MELVO_API const char *get_scan_status_str(cnx_spectral_scan_status status);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_KESTO_H */
