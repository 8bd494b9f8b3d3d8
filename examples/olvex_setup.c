/*
 * Sets the two olvex radios up on the concentrator's spidev device: radio 0
 * drives the clock output and is tuned to 868.1 MHz, radio 1 to 867.5 MHz;
 * then reads back each radio's PLL-lock bit.
 *
 *     olvex_setup [SPIDEV]    (default /dev/spidev0.0; the olvex radios are
 *                              reached over SPI only)
 *
 * Try it without a board:  melvo-sim run -- ./olvex_setup
 */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include <melvo_com.h>
#include <melvo_olvex.h>

#define RADIO_TYPE_2MHZ_STEP 1
#define STATUS_FIELD 40

static int set_up(uint8_t radio, uint32_t frequency_hz)
{
    uint8_t status = 0;

    /* Radio 0 drives the clock output for both. */
    if (olvex_setup(radio, 0, true, RADIO_TYPE_2MHZ_STEP, frequency_hz) != 0) {
        fprintf(stderr, "olvex_setup: radio %u did not lock\n", radio);
        return -1;
    }
    /* The status field is the whole register; the lock is one bit of it. */
    if (olvex_reg_r(STATUS_FIELD, &status, radio) != 0)
        return -1;
    printf("olvex_setup: radio %u on %u Hz, PLL %s\n", radio, (unsigned)frequency_hz,
           status & OLVEX_PLL_LOCK_MASK ? "locked" : "not locked");
    return 0;
}

int main(int argc, char **argv)
{
    const char *spidev = argc > 1 ? argv[1] : "/dev/spidev0.0";
    int failed;

    if (cnx_com_open(CNX_COM_SPI, spidev) != 0) {
        fprintf(stderr, "olvex_setup: cannot open the concentrator link on %s\n", spidev);
        return 1;
    }
    failed = set_up(0, 868100000) != 0 || set_up(1, 867500000) != 0;
    failed |= cnx_com_close() != 0;
    return failed ? 1 : 0;
}
