/*
 * drenn_usb: drenn commands through the board's MCU (com_target is the USB
 * link's handle, holding the tty's descriptor).
 *
 * Each command is one transfer record, sent at once as its own
 * REQ_MULTIPLE_SPI request whatever write mode the concentrator link is in;
 * the bulk buffer is never touched. Record: id 0, type 1 (transfer), device
 * selector 0 (the concentrator's bus), big-endian size + 2, mux target,
 * opcode, the size parameter bytes. The call sleeps 1 ms before the request.
 */
#ifndef DRENN_USB_H
#define DRENN_USB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DRENN_USB_RECORD_HEAD 7
/* The record length travels in 8 bits: a 7-byte head and 248 bytes. */
#define DRENN_USB_MAX_PARAMS 248

int drenn_usb_w(void *com_target, uint8_t mux_target, uint8_t op_code, const uint8_t *data, uint16_t size);
int drenn_usb_r(void *com_target, uint8_t mux_target, uint8_t op_code, uint8_t *data, uint16_t size);

#ifdef __cplusplus
}
#endif

#endif /* DRENN_USB_H */
