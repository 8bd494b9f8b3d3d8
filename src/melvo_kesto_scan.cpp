/*
 * melvo_kesto_scan: the kesto's listen-before-talk and spectral scans, each
 * a complete sequence of commands through kesto_com. Like the rest of the
 * module it keeps no state: a scan's progress and results live in the chip.
 */
#include "melvo_log_print.h"
#include "melvo_kesto.h"

#include "kesto_com.h"
#include "melvo_aux.h"
#include "melvo_kesto_command.h"

#include <string.h>
#include <sys/time.h>

/* ---------------------------------------------- listen-before-talk, scans */

int kesto_lbt_start(uint32_t scan_time_us, int8_t threshold_dbm)
{
    // The time taken is only reported at the end, so a refused scan time or a failed command
    // returns without a timing line.
    struct timeval tm;
    _meas_time_start(&tm);

    uint8_t time_hi, time_lo;
    // Just two durations have a code pair here, sent high byte first; any other value is refused
    // before the chip gets a command.
    if (scan_time_us == 128) {
        time_hi = 0x00;
        time_lo = 0x18;
    } else if (scan_time_us == 5000) {
        time_hi = 0x02;
        time_lo = 0xCB;
    } else {
        melvo_printf("ERROR: wrong scan_time_us value\n");
        return -1;
    }
    // The threshold goes out negated and doubled, in half-dB steps: -80 dBm becomes 160, sent as
    // 0xA0.
    const uint8_t threshold = (uint8_t)((-2 * (int)threshold_dbm) & 0xFF);
    const uint8_t p[5] = {0x0B, time_hi, time_lo, threshold, 0x01};
    if (command(OP_LBT_START, p, sizeof p) != 0)
        return -1;

    // Both accepted durations fit in 16 bits, so the mask leaves them unchanged.
    wait_us(scan_time_us & 0xFFFF);

    _meas_time_stop(4, tm, "kesto_lbt_start");
    return 0;
}

int kesto_lbt_stop(void)
{
    struct timeval tm;
    _meas_time_start(&tm);

    // Scan control is cleared first; if that write fails, the receive stop below is not sent.
    if (reg_write_byte(REG_SCAN_CONTROL, 0x00) != 0)
        return -1;
    // The size passed is 0, so this byte only gives the call a valid pointer.
    const uint8_t none = 0;
    if (command(OP_RX_STOP, &none, 0) != 0)
        return -1;

    _meas_time_stop(4, tm, "kesto_lbt_stop");
    return 0;
}

int kesto_spectral_scan_start(uint16_t nb_scan)
{
    struct timeval tm;
    _meas_time_start(&tm);

    /* The six bytes after 0x0B are left at zero. */
    const uint8_t p[9] = {(uint8_t)(nb_scan >> 8), (uint8_t)(nb_scan & 0xFF), 0x0B, 0, 0, 0, 0, 0, 0};
    // The count is sent high byte first: 1000 goes out as 0x03, 0xE8. Success means only that the
    // command was sent; progress is polled with kesto_spectral_scan_status.
    if (command(OP_SCAN_START, p, sizeof p) != 0)
        return -1;

    _meas_time_stop(4, tm, "kesto_spectral_scan_start");
    return 0;
}

int kesto_spectral_scan_status(cnx_spectral_scan_status *status)
{
    struct timeval tm;
    _meas_time_start(&tm);

    if (status == NULL)
        return -1;
    // One buffer serves both directions: the register address goes out in the first two bytes and
    // the status is read back in p[3].
    uint8_t p[4] = {(uint8_t)(REG_SCAN_STATUS >> 8), (uint8_t)(REG_SCAN_STATUS & 0xFF), 0x00, 0x00};
    if (kesto_com_r(OP_REG_READ, p, sizeof p) != 0) {
        melvo_printf("%s\n", line_read);
        return -1;
    }
    // A value outside the four known ones still returns 0, with *status set to UNKNOWN, so callers
    // must look at both. On a failed read *status is left untouched.
    switch (p[3]) {
    case 0x00:
        *status = CNX_SPECTRAL_SCAN_STATUS_NONE;
        break;
    case 0x0F:
        *status = CNX_SPECTRAL_SCAN_STATUS_ON_GOING;
        break;
    case 0xF0:
        *status = CNX_SPECTRAL_SCAN_STATUS_ABORTED;
        break;
    case 0xFF:
        *status = CNX_SPECTRAL_SCAN_STATUS_COMPLETED;
        break;
    default:
        *status = CNX_SPECTRAL_SCAN_STATUS_UNKNOWN;
        break;
    }

    _meas_time_stop(4, tm, "kesto_spectral_scan_status");
    return 0;
}

int kesto_spectral_scan_get_results(int8_t rssi_offset, int16_t *levels_dbm, uint16_t *results)
{
    struct timeval tm;
    _meas_time_start(&tm);

    if (levels_dbm == NULL || results == NULL)
        return -1;

    /* Address, one zero byte, 66 result registers and one byte more. */
    uint8_t p[69];
    memset(p, 0, sizeof p);
    p[0] = (uint8_t)(REG_SCAN_RESULTS >> 8);
    p[1] = (uint8_t)(REG_SCAN_RESULTS & 0xFF);
    if (kesto_com_r(OP_REG_READ, p, sizeof p) != 0) {
        melvo_printf("%s\n", line_read);
        return -1;
    }
    // Counts arrive high byte first, from p[3] on: 0x01, 0x2C gives 300. The last index used is 4
    // + 2 * i, so the 69 bytes hold at most 33 levels.
    for (int i = 0; i < KESTO_SCAN_LEVELS; i++)
        results[i] = (uint16_t)(((unsigned int)p[3 + 2 * i] << 8) | p[4 + 2 * i]);
    // Levels fall by 4 dB from the offset: with -11 they run -11, -15, -19 and so on, and the last
    // is -135, which needs the 16-bit type.
    for (int i = 0; i < KESTO_SCAN_LEVELS - 1; i++)
        levels_dbm[i] = (int16_t)(rssi_offset - 4 * i);
    /* The chip's last step is the one before it again. */
    levels_dbm[KESTO_SCAN_LEVELS - 1] = (int16_t)(rssi_offset - 124);

    _meas_time_stop(4, tm, "kesto_spectral_scan_get_results");
    return 0;
}

int kesto_spectral_scan_abort(void)
{
    struct timeval tm;
    _meas_time_start(&tm);

    // The same register write that begins kesto_lbt_stop, but no receive stop follows it.
    if (reg_write_byte(REG_SCAN_CONTROL, 0x00) != 0)
        return -1;

    _meas_time_stop(4, tm, "kesto_spectral_scan_abort");
    return 0;
}

const char *get_scan_status_str(cnx_spectral_scan_status status)
{
    switch (status) {
    case CNX_SPECTRAL_SCAN_STATUS_NONE:
        return "CNX_SPECTRAL_SCAN_STATUS_NONE";
    case CNX_SPECTRAL_SCAN_STATUS_ON_GOING:
        return "CNX_SPECTRAL_SCAN_STATUS_ON_GOING";
    case CNX_SPECTRAL_SCAN_STATUS_ABORTED:
        return "CNX_SPECTRAL_SCAN_STATUS_ABORTED";
    case CNX_SPECTRAL_SCAN_STATUS_COMPLETED:
        return "CNX_SPECTRAL_SCAN_STATUS_COMPLETED";
    // Also catches values outside the enum, so the result is never null.
    default:
        return "CNX_SPECTRAL_SCAN_STATUS_UNKNOWN";
    }
}
