/**
 * @file
 * olvex_com: olvex register access by com type. The olvex radios are reached
 * over SPI only: through the MCU (USB) every access is refused with a line.
 */
#ifndef OLVEX_COM_H
#define OLVEX_COM_H

#include "melvo_export.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Reads one olvex register over the road of @p com_type.
 *
 * @param com_type   the link's com type (cnx_com_type()); only #CNX_COM_SPI
 *                   reaches the radios.
 * @param com_target the link's handle (cnx_com_target()); null is refused.
 * @param mux_target the radio's mux target.
 * @param address    register address, 7 bits.
 * @param data       receives the value; null is refused.
 * @return 0, or -1: null arguments or a failed transfer (no line), "ERROR:
 *         USB COM type is not supported for olvex" over USB, "ERROR: wrong
 *         communication type (SHOULD NOT HAPPEN)" for any other com type.
 */
MELVO_API int olvex_com_r(int com_type, void *com_target, uint8_t mux_target, uint8_t address, uint8_t *data);
/**
 * Writes one olvex register over the road of @p com_type.
 *
 * @param com_type   the link's com type; only #CNX_COM_SPI reaches the
 *                   radios.
 * @param com_target the link's handle; null is refused.
 * @param mux_target the radio's mux target.
 * @param address    register address, 7 bits.
 * @param data       value to write.
 * @return 0, or -1 as olvex_com_r().
 */
MELVO_API int olvex_com_w(int com_type, void *com_target, uint8_t mux_target, uint8_t address, uint8_t data);

#ifdef __cplusplus
}
#endif

#endif /* OLVEX_COM_H */
