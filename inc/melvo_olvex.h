/*
 * melvo_olvex: the olvex radios' fields and their set-up.
 *
 * A board carries up to two olvex radios, radio 0 (mux target 1) and radio 1
 * (mux target 2), reached over the concentrator link's own spidev device:
 * every transfer asks cnx_com_type() and cnx_com_target() afresh.
 *
 * Callers name fields, not registers: olvex_regs describes each field as a
 * run of bits inside one 8-bit register. A field value is right-aligned.
 * Every field write is read back; a part-register write reads the register
 * first and keeps its other bits.
 */
#ifndef MELVO_OLVEX_H
#define MELVO_OLVEX_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OLVEX_FIELD_COUNT 51
#define OLVEX_RADIO_COUNT 2

/* Lock poll of olvex_setup: this many attempts, 1 ms apart. */
#define OLVEX_LOCK_ATTEMPTS 5
/* Bit of field 40 (register 0x11) that tells the PLL has locked. */
#define OLVEX_PLL_LOCK_MASK 0x02

typedef struct olvex_field_t {
    uint8_t addr;   /* register address, 7 bits */
    uint8_t offset; /* position of the field's least significant bit */
    uint8_t width;  /* bits in the field; offset + width <= 8 */
} olvex_field_t;

extern const olvex_field_t olvex_regs[OLVEX_FIELD_COUNT];

/* Field read and verified write on radio 0 or 1. 0 / -1. A write that the
 * radio does not keep prints "ERROR: olvex register %d write failed (w:%u r:%u)!!"
 * and fails; the register keeps what the radio accepted. */
int olvex_reg_r(uint8_t field, uint8_t *data, uint8_t radio);
int olvex_reg_w(uint8_t field, uint8_t data, uint8_t radio);

/* Brings radio 0 or 1 up: clock output (driven when radio == clkout_radio),
 * the settings of radio_type (1 or 2: 2 MHz or 4 MHz frequency step), and
 * when enabled the common settings, the frequency word and the PLL-lock poll.
 * Every write is attempted, in order, each failure with its own line.
 * 0 when every write went through and read back, and the radio is disabled
 * or locked (a lock counts only after both writes of its attempt went
 * through); -1 for a radio above 1, a write that failed or did not read back
 * (enabled or not, the lock poll still runs), or no lock within
 * OLVEX_LOCK_ATTEMPTS. A failed call leaves the registers as far as it got. */
int olvex_setup(uint8_t radio, uint8_t clkout_radio, bool enable, int radio_type, uint32_t frequency_hz);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_OLVEX_H */
