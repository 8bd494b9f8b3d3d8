/*
 * melvo_kesto: the auxiliary radio's driver. Bring-up (connect, status,
 * patch image, image calibration, base set-up, receiver tuning), then
 * listen-before-talk and spectral scans. Every operation sends a complete
 * sequence of kesto commands through kesto_com and keeps nothing between
 * calls.
 *
 * A bring-up, in order:
 *   kesto_connect(com_type, path)     over USB after cnx_com_open(1, ...)
 *   kesto_load_pram()                 patch image, checks the version "2D06"
 *                                     (kesto_load_pram_bulk: the same in six
 *                                     exchanges over USB instead of 392)
 *   kesto_calibrate(freq_hz)          image calibration for the band
 *   kesto_setup()
 *   kesto_set_rx_params(freq_hz, bw)  bw: 4 = 125 kHz, 5 = 250 kHz
 * (kesto_bringup(freq_hz, bw) does the last four, with the bulk load) and
 * kesto_disconnect() before the concentrator link is closed.
 *
 * Register access goes through two commands: write 0x0D (address high byte,
 * low byte, bytes to write) and read 0x1D (address, one zero byte, one zero
 * byte per register; the registers come back from position 3 on).
 */
#ifndef MELVO_KESTO_H
#define MELVO_KESTO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KESTO_PRAM_SIZE 386          /* words of the patch image */
#define KESTO_PRAM_ADDRESS 0x8000    /* where word 0 goes; word i at + 4 * i */
#define KESTO_STATUS_MASK 0x7E       /* bits 1 to 6 of the status byte */
#define KESTO_STATUS_STANDBY 0x22    /* masked status the bring-up expects */
#define KESTO_VERSION_SIZE 17        /* version text buffer: 15 characters read, always terminated */
#define KESTO_SCAN_LEVELS 33         /* levels of a spectral scan */

/* The patch image (built from the image file named at configure time) and
 * the version the chip reports once it is loaded, at offsets 11 to 14 of its
 * version text. */
extern const uint32_t pram[KESTO_PRAM_SIZE];
extern const char kesto_pram_version_string[5];

/* State of a spectral scan, from the scan status register 0x07CD. */
typedef enum cnx_spectral_scan_status {
    CNX_SPECTRAL_SCAN_STATUS_NONE = 0,     /* 0x00 */
    CNX_SPECTRAL_SCAN_STATUS_ON_GOING = 1, /* 0x0F */
    CNX_SPECTRAL_SCAN_STATUS_ABORTED = 2,  /* 0xF0 */
    CNX_SPECTRAL_SCAN_STATUS_COMPLETED = 3, /* 0xFF */
    CNX_SPECTRAL_SCAN_STATUS_UNKNOWN = 4,  /* any other byte */
    /* Keeps the enumeration 32 bits wide on every compiler, so that any
     * 32-bit value a caller passes is a value of the type. */
    CNX_SPECTRAL_SCAN_STATUS_FORCE_32BIT = 0x7FFFFFFF
} cnx_spectral_scan_status;

/* Link. Over USB device_path may be null. */
int kesto_connect(int com_type, const char *device_path);
int kesto_disconnect(void);

/* One command with an error line of its own on failure. */
int kesto_reg_w(uint8_t op_code, const uint8_t *data, uint16_t size);
int kesto_reg_r(uint8_t op_code, uint8_t *data, uint16_t size);

/* The status byte (command 0xC0) AND KESTO_STATUS_MASK. kesto_get_status
 * returns -1 when the read failed, storing 0x00, and -1 for a null status;
 * kesto_check_status takes a failed read for status 0x00. */
int kesto_get_status(uint8_t *status);
int kesto_check_status(uint8_t expected_status);

/* version_str: at least KESTO_VERSION_SIZE bytes. */
int kesto_pram_get_version(char *version_str);
/* Writes the image as KESTO_PRAM_SIZE register writes in the transport's
 * current write mode, and checks the version before and after. */
int kesto_load_pram(void);
/* The same load, the same frames in the same order, the same checks and
 * lines (naming kesto_load_pram_bulk), in the fewest exchanges over USB:
 * the image's writes are stored in the MCU's bulk buffer and flushed each
 * time the next one would not fit (389 records: two exchanges), the status
 * and version reads go singly; six exchanges in all. Over SPI it is
 * kesto_load_pram's sequence, one transfer per command. Once the image has
 * begun, the transport is in single mode on return with nothing of the image
 * left stored, even after a failure (the chip has then received what
 * preceded it; over USB, the rest of the failed exchange too). *exchanges
 * (may be null) receives the MCU exchanges, or over SPI the transfers, that
 * were made. */
int kesto_load_pram_bulk(unsigned int *exchanges);
int kesto_calibrate(uint32_t freq_hz);
int kesto_setup(void);
/* Runs in bulk mode over USB (one exchange); a failure after the first step
 * leaves the transport in bulk mode with the commands issued so far stored. */
int kesto_set_rx_params(uint32_t freq_hz, uint8_t bandwidth);
/* The whole bring-up on an open kesto link: kesto_load_pram_bulk,
 * kesto_calibrate, kesto_setup, kesto_set_rx_params; stops at the first
 * failure, after its lines. Over USB 14 MCU exchanges. */
int kesto_bringup(uint32_t freq_hz, uint8_t bandwidth);

/* Listen-before-talk: scan_time_us is 128 or 5000; returns after it. */
int kesto_lbt_start(uint32_t scan_time_us, int8_t threshold_dbm);
int kesto_lbt_stop(void);

/* Spectral scan: started with nb_scan samples, polled through its status,
 * read as 33 levels (rssi_offset - 4 i; the last repeats the one before it)
 * and a count for each. */
int kesto_spectral_scan_start(uint16_t nb_scan);
int kesto_spectral_scan_status(cnx_spectral_scan_status *status);
int kesto_spectral_scan_get_results(int8_t rssi_offset, int16_t *levels_dbm, uint16_t *results);
int kesto_spectral_scan_abort(void);
const char *get_scan_status_str(cnx_spectral_scan_status status);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_KESTO_H */
