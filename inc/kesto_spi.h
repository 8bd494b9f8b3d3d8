/**
 * @file
 * kesto_spi: kesto frames over the kesto's own spidev device, one
 * SPI_IOC_MESSAGE(1) transfer each: op_code then the size bytes of data.
 * A write clocks at 2 MHz, 8 bits per word, and receives nothing; a read
 * leaves speed and word size to the device's setting (made at open) and
 * returns the bytes received after the opcode. Each transfer is preceded by
 * a 1 ms sleep, which the chip needs between commands.
 */
#ifndef KESTO_SPI_H
#define KESTO_SPI_H

#include "melvo_export.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The transfer's length travels in 8 bits: size + 1 must stay below 256. */
/** Parameter bytes of one frame on the kesto's spidev device. */
#define KESTO_SPI_MAX_PAYLOAD 254
/** Clock of a kesto write. */
#define KESTO_SPI_SPEED_HZ 2000000

/**
 * Sleeps 1 ms, then sends one kesto frame, receiving nothing.
 *
 * @param com_target the kesto's spidev handle; null is refused.
 * @param op_code    the kesto command.
 * @param data       the @p size parameter bytes; null is refused.
 * @param size       at most #KESTO_SPI_MAX_PAYLOAD.
 * @return 0, or -1: a longer frame ("ERROR: kesto_spi_w: payload of N bytes
 *         does not fit one kesto frame (at most 254)", nothing sent), or a
 *         transfer the driver did not clock whole (no line).
 */
MELVO_API int kesto_spi_w(void *com_target, uint8_t op_code, const uint8_t *data, uint16_t size);
/**
 * Sleeps 1 ms, then sends one kesto frame full duplex and returns the bytes
 * received after the opcode.
 *
 * @param com_target the kesto's spidev handle; null is refused.
 * @param op_code    the kesto command.
 * @param data       in, the parameter bytes; out, the answer. Null is
 *                   refused.
 * @param size       at most #KESTO_SPI_MAX_PAYLOAD.
 * @return 0, or -1 as kesto_spi_w() (with kesto_spi_r in the line);
 *         @p data is written only on success.
 */
MELVO_API int kesto_spi_r(void *com_target, uint8_t op_code, uint8_t *data, uint16_t size);

#ifdef __cplusplus
}
#endif

#endif /* KESTO_SPI_H */
