/**
 * @file
 * drenn_com: commands to the drenn, the command-driven front-end radio behind
 * the concentrator's SPI multiplexer, over whichever road the concentrator
 * link takes. The caller passes the link's com type and handle on every call
 * (cnx_com_type(), cnx_com_target()); nothing is kept between calls.
 *
 * A command goes out as: mux target, opcode, the size parameter bytes. A read
 * returns in data the size bytes that the drenn clocked back while the
 * parameter bytes went out. One command carries at most
 * DRENN_SPI_MAX_PARAMS parameter bytes over SPI and DRENN_USB_MAX_PARAMS
 * through the MCU; a longer one is refused before anything is sent.
 */
#ifndef DRENN_COM_H
#define DRENN_COM_H

#include "melvo_export.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* com_type 0 (SPI) goes to drenn_spi, 1 (USB) to drenn_usb. 0 / -1. */
/**
 * Sends a drenn command over the road of @p com_type.
 *
 * @param com_type   the link's com type (cnx_com_type()): #CNX_COM_SPI goes
 *                   to drenn_spi_w(), #CNX_COM_USB to drenn_usb_w().
 * @param com_target the link's handle (cnx_com_target()); null is refused.
 * @param mux_target the drenn's mux target.
 * @param op_code    the command's opcode.
 * @param data       the @p size parameter bytes; null is refused (pass a
 *                   valid pointer for 0 bytes).
 * @param size       parameter bytes, at most #DRENN_SPI_MAX_PARAMS over SPI
 *                   and #DRENN_USB_MAX_PARAMS over USB.
 * @return 0, or -1: null arguments (no line), another com type ("ERROR:
 *         wrong communication type (SHOULD NOT HAPPEN)"), or the road's
 *         failure. Nothing stays on the link after a failure; whether the
 *         drenn acted on the command is not known.
 */
MELVO_API int drenn_com_w(int com_type, void *com_target, uint8_t mux_target, uint8_t op_code, const uint8_t *data,
                uint16_t size);
/* data: in, the bytes to send; out, the bytes received. Untouched on failure. */
/**
 * Sends a drenn command and returns what the drenn clocked back while its
 * parameter bytes went out.
 *
 * @param com_type   the link's com type: #CNX_COM_SPI or #CNX_COM_USB.
 * @param com_target the link's handle; null is refused.
 * @param mux_target the drenn's mux target.
 * @param op_code    the command's opcode.
 * @param data       in, the @p size bytes to send; out, the @p size bytes
 *                   received. Null is refused.
 * @param size       parameter bytes, within the road's limit.
 * @return 0, or -1 as drenn_com_w(); @p data is untouched on failure.
 */
MELVO_API int drenn_com_r(int com_type, void *com_target, uint8_t mux_target, uint8_t op_code, uint8_t *data,
                uint16_t size);

#ifdef __cplusplus
}
#endif

#endif /* DRENN_COM_H */
