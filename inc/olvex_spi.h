/**
 * @file
 * olvex_spi: one olvex register per transfer on the concentrator's spidev
 * device (com_target is the SPI link's handle, holding its descriptor).
 *
 * Frame, 3 bytes: mux target; address (bit 7 clear to read, set to write);
 * 0x00 or the value to write. A read takes the value from the third byte
 * received. Writes go at OLVEX_SPI_SPEED_HZ and 8 bits per word with nothing
 * received, reads at the device's own settings. No sleep.
 */
#ifndef OLVEX_SPI_H
#define OLVEX_SPI_H

#include "melvo_export.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Clock of an olvex write. */
#define OLVEX_SPI_SPEED_HZ 2000000
/** Bytes of an olvex frame. */
#define OLVEX_SPI_FRAME_SIZE 3

/**
 * Reads one olvex register in one 3-byte transfer.
 *
 * @param com_target the SPI link's handle; null is refused.
 * @param mux_target the radio's mux target.
 * @param address    register address; bit 7 is cleared.
 * @param data       receives the third byte received; null is refused.
 * @return 0, or -1 without a line when the driver did not clock all three
 *         bytes; @p data is written only on success.
 */
MELVO_API int olvex_spi_r(void *com_target, uint8_t mux_target, uint8_t address, uint8_t *data);
/**
 * Writes one olvex register in one 3-byte transfer.
 *
 * @param com_target the SPI link's handle; null is refused.
 * @param mux_target the radio's mux target.
 * @param address    register address; bit 7 is set.
 * @param data       value to write.
 * @return 0, or -1 without a line when the driver did not clock all three
 *         bytes.
 */
MELVO_API int olvex_spi_w(void *com_target, uint8_t mux_target, uint8_t address, uint8_t data);

#ifdef __cplusplus
}
#endif

#endif /* OLVEX_SPI_H */
