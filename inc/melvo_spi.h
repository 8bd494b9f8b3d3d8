/**
 * @file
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
 * @code{.unparsed}
 *   write: mux target, address bits 14..8 | 0x80, address bits 7..0, data...
 *   read:  mux target, address bits 14..8,        address bits 7..0, 0x00
 *          (a dummy byte), then one byte clocked per register read
 * @endcode
 * the same bytes that the MCU's SPI transfer records carry, so the board
 * answers both roads alike. Bursts longer than CNX_SPI_CHUNK_SIZE are split
 * into frames of that many data bytes at consecutive addresses.
 */
#ifndef MELVO_SPI_H
#define MELVO_SPI_H

#include "melvo_export.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Clock of the concentrator's spidev device, set at open. */
#define CNX_SPI_SPEED_HZ 2000000
/** Data bytes of one frame: longer bursts are split into frames of this
 * many bytes at consecutive addresses. */
#define CNX_SPI_CHUNK_SIZE 1024

/**
 * Opens a spidev device read-write and sets it to SPI mode 0, 8 bits per
 * word and #CNX_SPI_SPEED_HZ. Also opens the kesto's own spidev device.
 *
 * @param device_path    the spidev device, such as /dev/spidev0.0.
 * @param com_target_out receives the handle (a heap cell holding the
 *                       descriptor), only on success.
 * @return 0, or -1 with "ERROR: failed to open SPI device PATH - REASON",
 *         "ERROR: failed to set SPI mode|bits per word|max speed on PATH -
 *         REASON" or "ERROR: cnx_spi_open: out of memory"; nothing stays open.
 *         Null arguments are refused without a line.
 */
MELVO_API int cnx_spi_open(const char *device_path, void **com_target_out);
/* A failed close keeps the handle valid (holding no descriptor any more) for a
 * caller that keeps it; closing that handle again releases it and returns 0. */
/**
 * Closes the spidev device and frees the handle.
 *
 * @param com_target the handle from cnx_spi_open(); null is refused.
 * @return 0, or -1 with "ERROR: failed to close SPI device - REASON". After
 *         a failed close the handle stays valid but holds no descriptor (its
 *         transfers fail); closing it again frees it and returns 0.
 */
MELVO_API int cnx_spi_close(void *com_target);

/**
 * Writes one register in one frame (cnx_spi_wb() of one byte).
 *
 * @param com_target the handle; null is refused.
 * @param mux_target 0 for the concentrator, else the multiplexer's target.
 * @param address    register address, 15 bits.
 * @param data       value to write.
 * @return 0, or -1 as cnx_spi_wb().
 */
MELVO_API int cnx_spi_w(void *com_target, uint8_t mux_target, uint16_t address, uint8_t data);
/**
 * Reads one register in one frame (cnx_spi_rb() of one byte).
 *
 * @param com_target the handle; null is refused.
 * @param mux_target 0 for the concentrator, else the multiplexer's target.
 * @param address    register address, 15 bits.
 * @param data       receives the value; null is refused.
 * @return 0, or -1 as cnx_spi_rb().
 */
MELVO_API int cnx_spi_r(void *com_target, uint8_t mux_target, uint16_t address, uint8_t *data);
/**
 * Changes one bit field of a register: reads it, then writes it back with
 * the field replaced and the other bits kept.
 *
 * @param com_target the handle; null is refused.
 * @param mux_target 0 for the concentrator, else the multiplexer's target.
 * @param address    register address, 15 bits.
 * @param bit_offset position of the field's least significant bit; 8 or more
 *                   leaves the register as it was (it is still written).
 * @param bit_count  bits in the field; 8 or more covers the whole byte.
 * @param data       the field's value, right-aligned.
 * @return 0, or -1 with the failed frame's line; a failed read writes
 *         nothing.
 */
MELVO_API int cnx_spi_rmw(void *com_target, uint8_t mux_target, uint16_t address, uint8_t bit_offset,
                uint8_t bit_count, uint8_t data);
/**
 * Writes @p size registers, one frame per #CNX_SPI_CHUNK_SIZE bytes.
 *
 * @param com_target the handle; null is refused.
 * @param mux_target 0 for the concentrator, else the multiplexer's target.
 * @param address    first register address.
 * @param data       the @p size bytes; null is refused.
 * @param size       number of registers; 0 sends nothing.
 * @return 0, or -1 with "ERROR: cnx_spi_wb: SPI write of N bytes at 0xAAAA
 *         failed" when the driver did not clock a whole frame; the frames
 *         before it stay written, none after it is sent.
 */
MELVO_API int cnx_spi_wb(void *com_target, uint8_t mux_target, uint16_t address, const uint8_t *data, uint16_t size);
/**
 * Reads @p size registers, one frame per #CNX_SPI_CHUNK_SIZE bytes.
 *
 * @param com_target the handle; null is refused.
 * @param mux_target 0 for the concentrator, else the multiplexer's target.
 * @param address    first register address.
 * @param data       receives the @p size bytes; null is refused.
 * @param size       number of registers.
 * @return 0, or -1 with "ERROR: cnx_spi_rb: SPI read of N bytes at 0xAAAA
 *         failed"; the bytes of @p data from that frame on hold nothing
 *         meaningful.
 */
MELVO_API int cnx_spi_rb(void *com_target, uint8_t mux_target, uint16_t address, uint8_t *data, uint16_t size);
/**
 * @return #CNX_SPI_CHUNK_SIZE.
 */
MELVO_API size_t cnx_spi_chunk_size(void);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_SPI_H */
