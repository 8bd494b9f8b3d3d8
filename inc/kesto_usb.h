/*
 * kesto_usb: kesto frames through the concentrator's MCU. Each frame travels
 * as one transfer record of a REQ_MULTIPLE_SPI request on device selector 1,
 * the kesto's own SPI bus at the MCU (no mux target byte):
 *   record id, 0x01 (transfer), 0x01 (kesto bus), size + 1 (big-endian),
 *   op_code, the size bytes of data
 * sent at once (single mode) or stored in the MCU layer's bulk buffer (bulk
 * mode). The record id is the transport's 8-bit counter, which counts the
 * records stored in bulk mode and returns to 0 at each flush.
 *
 * com_target is the concentrator link's handle (a cell holding the tty's
 * descriptor), read afresh at each call.
 */
#ifndef KESTO_USB_H
#define KESTO_USB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The record's length travels in 8 bits: size + 6 must stay below 256. */
#define KESTO_USB_MAX_PAYLOAD 249

int kesto_usb_w(void *com_target, uint8_t op_code, const uint8_t *data, uint16_t size);
int kesto_usb_r(void *com_target, uint8_t op_code, uint8_t *data, uint16_t size);
/* 0 single, 1 bulk; anything above 1 is refused. The counter is left alone. */
int kesto_usb_set_write_mode(unsigned int write_mode);
/* Leaves bulk mode, then sends the whole bulk buffer when this transport
 * counted records: 0, -1, or the MCU layer's result as it came. */
int kesto_usb_flush(void *com_target);
/* Single write mode and no record counted: the transport's state at program
 * start. */
void kesto_usb_write_state_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTO_USB_H */
