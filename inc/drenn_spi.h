/*
 * drenn_spi: drenn commands as single transfers on the concentrator's spidev
 * device (com_target is the SPI link's handle, holding its descriptor).
 *
 * Each call sleeps 1 ms first, then makes one SPI_IOC_MESSAGE(1) transfer of
 * size + 2 bytes: writes at DRENN_SPI_SPEED_HZ and 8 bits per word with
 * nothing received, reads full duplex at the device's own settings.
 */
#ifndef DRENN_SPI_H
#define DRENN_SPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DRENN_SPI_SPEED_HZ 2000000
/* The transfer length travels in 8 bits: mux target, opcode and 253 bytes. */
#define DRENN_SPI_MAX_PARAMS 253

int drenn_spi_w(void *com_target, uint8_t mux_target, uint8_t op_code, const uint8_t *data, uint16_t size);
int drenn_spi_r(void *com_target, uint8_t mux_target, uint8_t op_code, uint8_t *data, uint16_t size);

#ifdef __cplusplus
}
#endif

#endif /* DRENN_SPI_H */
