/**
 * @file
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

#include "melvo_export.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Head of a drenn record: id, type, selector, size, mux target, opcode. */
#define DRENN_USB_RECORD_HEAD 7
/* The record length travels in 8 bits: a 7-byte head and 248 bytes. */
/** Parameter bytes of one command through the MCU. */
#define DRENN_USB_MAX_PARAMS 248

/**
 * Sleeps 1 ms, then sends a drenn command as one record in its own
 * REQ_MULTIPLE_SPI exchange, whatever the link's write mode.
 *
 * @param com_target the USB link's handle; null is refused.
 * @param mux_target the drenn's mux target.
 * @param op_code    the command's opcode.
 * @param data       the @p size parameter bytes; null is refused.
 * @param size       parameter bytes, at most #DRENN_USB_MAX_PARAMS.
 * @return 0, or -1: a longer command ("ERROR: drenn_usb_w: N parameter bytes
 *         do not fit in one command (at most 248 over USB)", nothing sent),
 *         the exchange's lines, or "ERROR: drenn_usb_w: MCU acknowledge holds
 *         no whole record of the command (N of M bytes)".
 */
MELVO_API int drenn_usb_w(void *com_target, uint8_t mux_target, uint8_t op_code, const uint8_t *data, uint16_t size);
/**
 * As drenn_usb_w(), and returns the bytes the drenn clocked back during the
 * parameter bytes, taken only from an acknowledge that holds the whole
 * record.
 *
 * @param com_target the USB link's handle; null is refused.
 * @param mux_target the drenn's mux target.
 * @param op_code    the command's opcode.
 * @param data       in, the bytes to send; out, the bytes received. Null is
 *                   refused.
 * @param size       parameter bytes, at most #DRENN_USB_MAX_PARAMS.
 * @return 0, or -1 as drenn_usb_w() (with drenn_usb_r in the lines);
 *         @p data is untouched on failure.
 */
MELVO_API int drenn_usb_r(void *com_target, uint8_t mux_target, uint8_t op_code, uint8_t *data, uint16_t size);

#ifdef __cplusplus
}
#endif

#endif /* DRENN_USB_H */
