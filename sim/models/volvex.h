/*
 * The virtual olvex radios: two register radios behind the concentrator's
 * SPI multiplexer, radio 0 at mux target 1 and radio 1 at mux target 2, each
 * with a file of 128 registers. They answer the 3-byte register frame
 *   mux target, address (bit 7 set: write), value or 0x00
 * on whichever road reaches the concentrator's bus; a read clocks the value
 * out in the third byte (the first two bytes carry VOLVEX_MISO_IDLE).
 *
 * The PLL: a write to register 0x00 with bit 1 set is a lock attempt; the
 * lock bit (bit 1 of register 0x11) reads set from the configured attempt on.
 *
 * One pair of radios per process; volvex_attach starts both afresh.
 */
#ifndef MELVO_VOLVEX_H
#define MELVO_VOLVEX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VOLVEX_RADIOS 2
#define VOLVEX_REGISTERS 128
#define VOLVEX_MISO_IDLE 0xA5
#define VOLVEX_LOCK_REGISTER 0x11
#define VOLVEX_LOCK_BIT 0x02

/* Plugs both radios into the running board, registers all 0, locking at
 * the first attempt, no fault. */
void volvex_attach(void);

uint8_t volvex_reg_get(unsigned radio, uint8_t address);
void volvex_reg_set(unsigned radio, uint8_t address, uint8_t value);

/* The lock bit sets at lock attempt number `attempts` (1: the first), is set
 * already with 0, and never sets with -1. Counting starts again here. */
void volvex_lock_after(unsigned radio, int attempts);
/* Lock attempts seen since attach (or the last volvex_lock_after). */
unsigned volvex_lock_attempts(unsigned radio);

/* A register that does not keep what is written: writes to it are taken
 * and dropped. */
void volvex_register_stuck(unsigned radio, uint8_t address, int stuck);

/* Frames answered by one radio since attach: reads and writes. */
size_t volvex_reads(unsigned radio);
size_t volvex_writes(unsigned radio);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_VOLVEX_H */
