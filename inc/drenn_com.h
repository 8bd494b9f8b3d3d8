/*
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

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* com_type 0 (SPI) goes to drenn_spi, 1 (USB) to drenn_usb. 0 / -1. */
int drenn_com_w(int com_type, void *com_target, uint8_t mux_target, uint8_t op_code, const uint8_t *data,
                uint16_t size);
/* data: in, the bytes to send; out, the bytes received. Untouched on failure. */
int drenn_com_r(int com_type, void *com_target, uint8_t mux_target, uint8_t op_code, uint8_t *data,
                uint16_t size);

#ifdef __cplusplus
}
#endif

#endif /* DRENN_COM_H */
