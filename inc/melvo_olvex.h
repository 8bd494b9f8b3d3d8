/**
 * @file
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

#include "melvo_export.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Fields in #olvex_regs. */
#define OLVEX_FIELD_COUNT 51
/** Olvex radios a board carries at most. */
#define OLVEX_RADIO_COUNT 2

/* Lock poll of olvex_setup: this many attempts, 1 ms apart. */
/** Lock attempts of olvex_setup(), 1 ms apart. */
#define OLVEX_LOCK_ATTEMPTS 5
/* Bit of field 40 (register 0x11) that tells the PLL has locked. */
/** Bit of field 40 (register 0x11) set once the PLL has locked. */
#define OLVEX_PLL_LOCK_MASK 0x02

/** One field of an olvex radio: a run of bits inside one 8-bit register. */
typedef struct olvex_field_t {
    uint8_t addr;   /**< register address, 7 bits */
    uint8_t offset; /**< position of the field's least significant bit */
    uint8_t width;  /**< bits in the field; offset + width <= 8 */
} olvex_field_t;

/** The olvex fields, by number: field 35 the clock output, 40 the status
 * register (PLL lock in bit 1), 5 to 7 the frequency word, 0 the mode. */
MELVO_API extern const olvex_field_t olvex_regs[OLVEX_FIELD_COUNT];

/* Field read and verified write on radio 0 or 1. 0 / -1. A write that the
 * radio does not keep prints "ERROR: olvex register %d write failed (w:%u r:%u)!!"
 * and fails; the register keeps what the radio accepted. */
/**
 * Reads one field of radio 0 or 1 over the concentrator's SPI link.
 *
 * @param field the field's number, below #OLVEX_FIELD_COUNT.
 * @param data  receives the field's value, right-aligned.
 * @param radio 0 (mux target 1) or 1 (mux target 2).
 * @return 0, or -1: a field or radio out of range or a null @p data (no
 *         line), a link over USB ("ERROR: USB COM type is not supported for
 *         olvex"), no link open or a failed transfer (no line). @p data is
 *         written only on success.
 */
MELVO_API int olvex_reg_r(uint8_t field, uint8_t *data, uint8_t radio);
/**
 * Writes one field of radio 0 or 1 and reads it back.
 *
 * A field narrower than its register is written by reading the register
 * first and keeping its other bits. The read-back is made even after a
 * failed write; nothing is retried.
 *
 * @param field the field's number, below #OLVEX_FIELD_COUNT.
 * @param data  the value, right-aligned; a value wider than the field never
 *              reads back the same and fails.
 * @param radio 0 or 1.
 * @return 0 when the radio holds @p data. -1: a field or radio out of range
 *         (no line); the first read failed (nothing written); "ERROR: olvex
 *         register N write not verified: read-back failed" (the write may or
 *         may not have been taken); "ERROR: olvex register N write failed
 *         (w:W r:R)!!" (the register holds what the radio accepted, R).
 */
MELVO_API int olvex_reg_w(uint8_t field, uint8_t data, uint8_t radio);

/* Brings radio 0 or 1 up: clock output (driven when radio == clkout_radio),
 * the settings of radio_type (1 or 2: 2 MHz or 4 MHz frequency step), and
 * when enabled the common settings, the frequency word and the PLL-lock poll.
 * Every write is attempted, in order, each failure with its own line.
 * 0 when every write went through and read back, and the radio is disabled
 * or locked (a lock counts only after both writes of its attempt went
 * through); -1 for a radio above 1, a write that failed or did not read back
 * (enabled or not, the lock poll still runs), or no lock within
 * OLVEX_LOCK_ATTEMPTS. A failed call leaves the registers as far as it got. */
/**
 * Brings radio 0 or 1 up.
 *
 * Reads field 11, sets the clock output (driven when @p radio equals
 * @p clkout_radio), writes the radio type's pair of settings, and when
 * @p enable the 13 common settings, the frequency word and up to
 * #OLVEX_LOCK_ATTEMPTS lock attempts 1 ms apart. A single write that fails
 * prints its line and the sequence goes on: only the lock decides.
 *
 * @param radio        0 or 1.
 * @param clkout_radio the radio that drives the clock output.
 * @param enable       false stops after the radio type's settings.
 * @param radio_type   1 (2 MHz frequency step) or 2 (4 MHz step); any other
 *                     value writes no type settings and a frequency word 0.
 * @param frequency_hz the frequency to tune to.
 * @return 0 when disabled or locked; -1 for a radio above 1 (nothing sent)
 *         or no lock within the attempts. A failed call leaves the registers
 *         as far as it got; calling it again writes every setting afresh.
 */
MELVO_API int olvex_setup(uint8_t radio, uint8_t clkout_radio, bool enable, int radio_type, uint32_t frequency_hz);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_OLVEX_H */
