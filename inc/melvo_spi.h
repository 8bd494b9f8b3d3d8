/*
 * melvo_spi: the concentrator link over a Linux spidev device, and the opener
 * of spidev devices for the radios.
 *
 * The handle is a heap cell holding the spidev descriptor. The device is set
 * to SPI mode 0, 8 bits per word and CNX_SPI_SPEED_HZ at open, so transfers
 * that leave speed and word size at 0 run with a working setting.
 *
 * One user per device: the open takes an exclusive flock on the descriptor
 * (released with it at close); a device locked by another descriptor is
 * refused with "ERROR: SPI device %s is in use by another process".
 *
 * Register frames, one SPI_IOC_MESSAGE(1) transfer each:
 *   write: mux target, address bits 14..8 | 0x80, address bits 7..0, data...
 *   read:  mux target, address bits 14..8,        address bits 7..0, 0x00
 *          (a dummy byte), then one byte clocked per register read
 * the same bytes that the MCU's SPI transfer records carry, so the board
 * answers both roads alike. Bursts longer than CNX_SPI_CHUNK_SIZE are split
 * into frames of that many data bytes at consecutive addresses.
 */
#ifndef MELVO_SPI_H
#define MELVO_SPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CNX_SPI_SPEED_HZ 2000000
#define CNX_SPI_CHUNK_SIZE 1024

int cnx_spi_open(const char *device_path, void **com_target_out);
/* A failed close keeps the handle valid (holding no descriptor any more) for a
 * caller that keeps it; closing that handle again releases it and returns 0. */
int cnx_spi_close(void *com_target);

int cnx_spi_w(void *com_target, uint8_t mux_target, uint16_t address, uint8_t data);
int cnx_spi_r(void *com_target, uint8_t mux_target, uint16_t address, uint8_t *data);
int cnx_spi_rmw(void *com_target, uint8_t mux_target, uint16_t address, uint8_t bit_offset,
                uint8_t bit_count, uint8_t data);
int cnx_spi_wb(void *com_target, uint8_t mux_target, uint16_t address, const uint8_t *data, uint16_t size);
int cnx_spi_rb(void *com_target, uint8_t mux_target, uint16_t address, uint8_t *data, uint16_t size);
size_t cnx_spi_chunk_size(void);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_SPI_H */
