/*
 * Brings the auxiliary radio (the kesto) up through the board's MCU and runs
 * one spectral scan: the count of samples at each of the 33 levels.
 *
 *     kesto_scan [TTY]        (default /dev/ttyACM0)
 *
 * Try it without a board:  melvo-sim run -- ./kesto_scan
 */
#include <stdint.h>
#include <stdio.h>

#include <melvo_aux.h>
#include <melvo_com.h>
#include <melvo_kesto.h>

#define FREQ_HZ 868100000
#define BANDWIDTH_125KHZ 4
#define SAMPLES 2000
#define RSSI_OFFSET_DB (-11)
#define POLL_LIMIT_MS 2000

static int bring_up(void)
{
    /* Over USB the kesto borrows the concentrator link, opened first. */
    if (kesto_connect(CNX_COM_USB, NULL) != 0)
        return -1;
    if (kesto_load_pram() != 0 || kesto_calibrate(FREQ_HZ) != 0 || kesto_setup() != 0)
        return -1;
    return kesto_set_rx_params(FREQ_HZ, BANDWIDTH_125KHZ);
}

static int scan(int16_t *levels, uint16_t *counts)
{
    cnx_spectral_scan_status status = CNX_SPECTRAL_SCAN_STATUS_NONE;

    if (kesto_spectral_scan_start(SAMPLES) != 0)
        return -1;
    for (int waited = 0; waited < POLL_LIMIT_MS; waited++) {
        if (kesto_spectral_scan_status(&status) != 0)
            return -1;
        if (status != CNX_SPECTRAL_SCAN_STATUS_ON_GOING)
            break;
        wait_ms(1);
    }
    if (status != CNX_SPECTRAL_SCAN_STATUS_COMPLETED) {
        fprintf(stderr, "kesto_scan: the scan ended as %s\n", get_scan_status_str(status));
        /* A scan still running is stopped before the link is closed. */
        kesto_spectral_scan_abort();
        return -1;
    }
    return kesto_spectral_scan_get_results(RSSI_OFFSET_DB, levels, counts);
}

int main(int argc, char **argv)
{
    const char *tty = argc > 1 ? argv[1] : "/dev/ttyACM0";
    int16_t levels[KESTO_SCAN_LEVELS];
    uint16_t counts[KESTO_SCAN_LEVELS];
    int failed;

    if (cnx_com_open(CNX_COM_USB, tty) != 0) {
        fprintf(stderr, "kesto_scan: cannot open the concentrator link on %s\n", tty);
        return 1;
    }
    failed = bring_up() != 0 || scan(levels, counts) != 0;
    if (!failed) {
        printf("kesto_scan: %u Hz, 125 kHz, %u samples\n", (unsigned)FREQ_HZ, (unsigned)SAMPLES);
        for (int i = 0; i < KESTO_SCAN_LEVELS; i++)
            if (counts[i] != 0)
                printf("kesto_scan: %4d dBm %u\n", levels[i], counts[i]);
    }
    /* The kesto lets go of the concentrator link before the link closes. */
    kesto_disconnect();
    failed |= cnx_com_close() != 0;
    return failed ? 1 : 0;
}
