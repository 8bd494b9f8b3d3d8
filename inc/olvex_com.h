/*
 * olvex_com: olvex register access by com type. The olvex radios are reached
 * over SPI only: through the MCU (USB) every access is refused with a line.
 */
#ifndef OLVEX_COM_H
#define OLVEX_COM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int olvex_com_r(int com_type, void *com_target, uint8_t mux_target, uint8_t address, uint8_t *data);
int olvex_com_w(int com_type, void *com_target, uint8_t mux_target, uint8_t address, uint8_t data);

#ifdef __cplusplus
}
#endif

#endif /* OLVEX_COM_H */
