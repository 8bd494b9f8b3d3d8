/*
 * The virtual drenn: a command radio behind the concentrator's SPI
 * multiplexer, at a mux target of the test's choosing. It records every
 * frame it is clocked (mux target, opcode, parameter bytes), whether the
 * frame came over the spidev node or in an MCU transfer record (device
 * selector 0), and clocks back the bytes a test sets, from the frame's first
 * byte on; past them it sends VDRENN_MISO_IDLE.
 *
 * One drenn per process; vdrenn_attach starts it afresh.
 */
#ifndef MELVO_VDRENN_H
#define MELVO_VDRENN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VDRENN_MISO_IDLE 0x00
#define VDRENN_FRAME_MAX 512

void vdrenn_attach(uint8_t mux_target);

/* The bytes clocked back on each frame from offset 0 (the mux target's
 * slot) on; at most VDRENN_FRAME_MAX. */
void vdrenn_set_answer(const uint8_t *miso, size_t len);

/* Frames received, in order; vdrenn_frame returns its length. */
size_t vdrenn_frame_count(void);
size_t vdrenn_frame(size_t index, uint8_t *buf, size_t capacity);
void vdrenn_clear(void);

/* The next `times` frames (-1: all) are answered with this SPI status,
 * which an MCU record carries back; the spidev node has no status to give. */
void vdrenn_fail(uint8_t spi_status, int times);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_VDRENN_H */
