/**
 * @file
 * drenn_spi: drenn commands as single transfers on the concentrator's spidev
 * device (com_target is the SPI link's handle, holding its descriptor).
 *
 * Each call sleeps 1 ms first, then makes one SPI_IOC_MESSAGE(1) transfer of
 * size + 2 bytes: writes at DRENN_SPI_SPEED_HZ and 8 bits per word with
 * nothing received, reads full duplex at the device's own settings.
 */
#ifndef DRENN_SPI_H
#define DRENN_SPI_H

#include "melvo_export.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Clock of a drenn write. */
#define DRENN_SPI_SPEED_HZ 2000000
/* The transfer length travels in 8 bits: mux target, opcode and 253 bytes. */
/** Parameter bytes of one command over SPI. */
#define DRENN_SPI_MAX_PARAMS 253

/**
 * Sleeps 1 ms, then sends a drenn command as one spidev transfer of
 * @p size + 2 bytes, receiving nothing.
 *
 * @param com_target the SPI link's handle; null is refused.
 * @param mux_target the drenn's mux target.
 * @param op_code    the command's opcode.
 * @param data       the @p size parameter bytes; null is refused.
 * @param size       parameter bytes, at most #DRENN_SPI_MAX_PARAMS.
 * @return 0, or -1: a longer command ("ERROR: drenn_spi_w: N parameter bytes
 *         do not fit in one command (at most 253 over SPI)", nothing sent),
 *         null arguments or a transfer the driver did not clock whole (no
 *         line).
 */
MELVO_API int drenn_spi_w(void *com_target, uint8_t mux_target, uint8_t op_code, const uint8_t *data, uint16_t size);
/**
 * Sleeps 1 ms, then sends a drenn command full duplex and returns the bytes
 * received during the parameter bytes.
 *
 * @param com_target the SPI link's handle; null is refused.
 * @param mux_target the drenn's mux target.
 * @param op_code    the command's opcode.
 * @param data       in, the bytes to send; out, the bytes received. Null is
 *                   refused.
 * @param size       parameter bytes, at most #DRENN_SPI_MAX_PARAMS.
 * @return 0, or -1 as drenn_spi_w(); @p data is untouched on failure.
 */
MELVO_API int drenn_spi_r(void *com_target, uint8_t mux_target, uint8_t op_code, uint8_t *data, uint16_t size);

#ifdef __cplusplus
}
#endif

#endif /* DRENN_SPI_H */
