/*
 * melvo_olvex: the olvex field table, field read and verified field write,
 * and the set-up of one radio on a frequency.
 */
#include "melvo_log_print.h"
#include "melvo_olvex.h"

#include "melvo_aux.h"
#include "melvo_com.h"
#include "olvex_com.h"

#include <stdio.h>

/* register address, bit offset, bit width */
const olvex_field_t olvex_regs[OLVEX_FIELD_COUNT] = {
    {0x00, 0, 8}, /*  0 */
    {0x00, 3, 1}, /*  1 */
    {0x00, 2, 1}, /*  2 */
    {0x00, 1, 1}, /*  3 */
    {0x00, 0, 1}, /*  4 */
    {0x01, 0, 8}, /*  5: frequency word, integer part */
    {0x02, 0, 8}, /*  6: fraction, high byte */
    {0x03, 0, 8}, /*  7: fraction, low byte */
    {0x04, 0, 8}, /*  8 */
    {0x05, 0, 8}, /*  9 */
    {0x06, 0, 8}, /* 10 */
    {0x07, 0, 8}, /* 11 */
    {0x08, 0, 8}, /* 12 */
    {0x08, 4, 3}, /* 13 */
    {0x08, 0, 4}, /* 14 */
    {0x0A, 0, 8}, /* 15 */
    {0x0A, 5, 2}, /* 16 */
    {0x0A, 0, 5}, /* 17 */
    {0x0B, 0, 8}, /* 18 */
    {0x0C, 0, 8}, /* 19 */
    {0x0C, 5, 3}, /* 20 */
    {0x0C, 1, 4}, /* 21 */
    {0x0C, 0, 1}, /* 22 */
    {0x0D, 0, 8}, /* 23 */
    {0x0D, 5, 3}, /* 24 */
    {0x0D, 2, 3}, /* 25 */
    {0x0D, 0, 2}, /* 26 */
    {0x0E, 0, 8}, /* 27 */
    {0x0E, 1, 2}, /* 28 */
    {0x0E, 0, 1}, /* 29 */
    {0x0F, 0, 8}, /* 30 */
    {0x0F, 6, 2}, /* 31 */
    {0x0F, 4, 2}, /* 32 */
    {0x0F, 2, 2}, /* 33 */
    {0x0F, 0, 2}, /* 34 */
    {0x10, 0, 8}, /* 35: clock output */
    {0x10, 3, 1}, /* 36 */
    {0x10, 2, 1}, /* 37 */
    {0x10, 1, 1}, /* 38 */
    {0x10, 0, 1}, /* 39 */
    {0x11, 0, 8}, /* 40: status, PLL lock in bit 1 */
    {0x11, 2, 1}, /* 41 */
    {0x11, 1, 1}, /* 42 */
    {0x11, 0, 1}, /* 43 */
    {0x1A, 0, 8}, /* 44 */
    {0x26, 0, 8}, /* 45 */
    {0x26, 4, 3}, /* 46 */
    {0x26, 0, 4}, /* 47 */
    {0x28, 0, 8}, /* 48 */
    {0x28, 4, 3}, /* 49 */
    {0x28, 0, 4}, /* 50 */
};

/* Radio 0 sits behind mux target 1, radio 1 behind mux target 2. */
static uint8_t mux_of(uint8_t radio)
{
    return (uint8_t)(radio + 1);
}

static uint8_t field_mask(const olvex_field_t *f)
{
    return (uint8_t)((((1U << f->width) - 1U) << f->offset) & 0xFFU);
}

int olvex_reg_r(uint8_t field, uint8_t *data, uint8_t radio)
{
    if (field >= OLVEX_FIELD_COUNT || radio >= OLVEX_RADIO_COUNT || data == NULL)
        return -1;

    const olvex_field_t *f = &olvex_regs[field];
    uint8_t value = 0;
    if (olvex_com_r(cnx_com_type(), cnx_com_target(), mux_of(radio), f->addr, &value) != 0)
        return -1;
    *data = (uint8_t)((value >> f->offset) & ((1U << f->width) - 1U));
    return 0;
}

int olvex_reg_w(uint8_t field, uint8_t data, uint8_t radio)
{
    if (field >= OLVEX_FIELD_COUNT || radio >= OLVEX_RADIO_COUNT)
        return -1;

    const olvex_field_t *f = &olvex_regs[field];
    const uint8_t mux = mux_of(radio);
    int written;
    if (f->offset == 0 && f->width == 8) {
        written = olvex_com_w(cnx_com_type(), cnx_com_target(), mux, f->addr, data);
    } else {
        uint8_t old = 0;
        if (olvex_com_r(cnx_com_type(), cnx_com_target(), mux, f->addr, &old) != 0)
            return -1;
        const uint8_t mask = field_mask(f);
        const uint8_t value = (uint8_t)((old & (uint8_t)~mask) | (((unsigned int)data << f->offset) & mask));
        written = olvex_com_w(cnx_com_type(), cnx_com_target(), mux, f->addr, value);
    }

    /* The read-back runs even after a failed write: it tells what the radio
     * holds now. */
    uint8_t back = 0;
    if (olvex_reg_r(field, &back, radio) != 0) {
        melvo_printf("ERROR: olvex register %d write not verified: read-back failed\n", (int)field);
        return -1;
    }
    if (back != data) {
        melvo_printf("ERROR: olvex register %d write failed (w:%u r:%u)!!\n", (int)field, (unsigned int)data,
               (unsigned int)back);
        return -1;
    }
    return (written != 0) ? -1 : 0;
}

/* Fields of the set-up sequence. */
enum {
    F_MODE = 0,
    F_FREQ_INT = 5,
    F_FREQ_FRAC_HI = 6,
    F_FREQ_FRAC_LO = 7,
    F_ID = 11,
    F_CLKOUT = 35,
    F_STATUS = 40
};

/* Settings that every radio type gets, in the order the radio takes them. */
static const uint8_t common_settings[][2] = {
    {14, 14}, {13, 2}, {17, 0}, {16, 1}, {18, 5}, {22, 0}, {21, 15},
    {20, 1},  {26, 0}, {25, 6}, {24, 7}, {29, 0}, {28, 0},
};

/* One write of the set-up: a failure prints its own line and the sequence
 * goes on, but the set-up as a whole is then not done. */
static void setup_write(uint8_t field, uint8_t value, uint8_t radio, bool *failed)
{
    if (olvex_reg_w(field, value, radio) != 0)
        *failed = true;
}

int olvex_setup(uint8_t radio, uint8_t clkout_radio, bool enable, int radio_type, uint32_t frequency_hz)
{
    if (radio >= OLVEX_RADIO_COUNT)
        return -1;

    /* Every write runs, in order, whatever the ones before it gave: each
     * failure prints its own line. A write that failed or did not read back
     * leaves the radio on settings other than those asked for, so the result
     * is -1 then, even when the lock comes. */
    bool failed = false;
    uint8_t id = 0;
    (void)olvex_reg_r(F_ID, &id, radio);
    setup_write(F_CLKOUT, (radio == clkout_radio) ? 2 : 0, radio, &failed);

    if (radio_type == 1) {
        setup_write(50, 13, radio, &failed);
        setup_write(49, 2, radio, &failed);
    } else if (radio_type == 2) {
        setup_write(47, 13, radio, &failed);
        setup_write(46, 2, radio, &failed);
    }

    if (!enable)
        return failed ? -1 : 0;

    for (size_t i = 0; i < sizeof common_settings / sizeof common_settings[0]; i++)
        setup_write(common_settings[i][0], common_settings[i][1], radio, &failed);

    /* Frequency word: N whole steps and F/65536 of a step, a step being
     * 2 MHz (type 1) or 4 MHz (type 2). R << 9 over 15625 is R * 65536 over
     * 2000000 without overflow (R << 8 for 4000000). */
    uint32_t n = 0, frac_hi = 0, frac_lo = 0;
    if (radio_type == 1 || radio_type == 2) {
        const uint32_t step = (radio_type == 1) ? 2000000U : 4000000U;
        n = frequency_hz / step;
        const uint32_t r = frequency_hz % step;
        const uint32_t x = (radio_type == 1) ? (r << 9) : (r << 8);
        const uint32_t f = x / 15625U;
        frac_hi = x / 4000000U;
        frac_lo = f & 0xFFU;
    }
    setup_write(F_FREQ_INT, (uint8_t)(n & 0xFFU), radio, &failed);
    setup_write(F_FREQ_FRAC_HI, (uint8_t)frac_hi, radio, &failed);
    setup_write(F_FREQ_FRAC_LO, (uint8_t)frac_lo, radio, &failed);

    /* The poll's own writes are retried by the next attempt: a lock counts
     * only after both writes of its attempt went through. */
    for (int attempt = 0; attempt < OLVEX_LOCK_ATTEMPTS; attempt++) {
        bool poll_failed = false;
        setup_write(F_MODE, 1, radio, &poll_failed);
        setup_write(F_MODE, 3, radio, &poll_failed);
        wait_ms(1);
        uint8_t status = 0;
        if (olvex_reg_r(F_STATUS, &status, radio) == 0 && (status & OLVEX_PLL_LOCK_MASK) != 0 && !poll_failed)
            return failed ? -1 : 0;
    }
    return -1;
}
