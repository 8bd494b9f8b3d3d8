/*
 * melvo_mcu_frame: what the MCU rooms share of the request and acknowledge
 * framing beyond the public header.
 */
#ifndef MELVO_MCU_FRAME_H
#define MELVO_MCU_FRAME_H

#include <stdint.h>

#pragma GCC visibility push(hidden)

/* Bytes of an SPI acknowledge record before its received data. */
#define SPI_ACK_RECORD_HEAD 5

/* decode_ack_spi_bulk, saying whether a refusal was for a record's SPI
 * status alone (*status_refused 1: a well-formed answer, in step) rather
 * than for the acknowledge's shape. */
int mcu_decode_spi_records(const uint8_t *header, const uint8_t *payload, int *status_refused);

#pragma GCC visibility pop

#endif /* MELVO_MCU_FRAME_H */
