/**
 * @file
 * kesto_usb: kesto frames through the concentrator's MCU. Each frame travels
 * as one transfer record of a REQ_MULTIPLE_SPI request on device selector 1,
 * the kesto's own SPI bus at the MCU (no mux target byte):
 * @code{.unparsed}
 *   record id, 0x01 (transfer), 0x01 (kesto bus), size + 1 (big-endian),
 *   op_code, the size bytes of data
 * @endcode
 * sent at once (single mode) or stored in the MCU layer's bulk buffer (bulk
 * mode). The record id is the transport's 8-bit counter, which counts the
 * records stored in bulk mode and returns to 0 at each flush.
 *
 * com_target is the concentrator link's handle (a cell holding the tty's
 * descriptor), read afresh at each call.
 */
#ifndef KESTO_USB_H
#define KESTO_USB_H

#include "melvo_export.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The record's length travels in 8 bits: size + 6 must stay below 256. */
/** Parameter bytes of one kesto frame through the MCU. */
#define KESTO_USB_MAX_PAYLOAD 249

/**
 * Sends one kesto frame as a transfer record: at once in single mode, stored
 * in the bulk buffer in bulk mode.
 *
 * @param com_target the concentrator link's handle; null is refused.
 * @param op_code    the kesto command.
 * @param data       the @p size parameter bytes; null is refused.
 * @param size       at most #KESTO_USB_MAX_PAYLOAD.
 * @return 0, or -1: a longer frame ("ERROR: kesto_usb_w: payload of N bytes
 *         does not fit one kesto frame (at most 249)", nothing sent), the
 *         exchange's lines, or the bulk buffer's refusal (the record id is
 *         used up all the same).
 */
MELVO_API int kesto_usb_w(void *com_target, uint8_t op_code, const uint8_t *data, uint16_t size);
/**
 * Sends one kesto frame at once and returns the bytes received after the
 * opcode.
 *
 * @param com_target the concentrator link's handle; null is refused.
 * @param op_code    the kesto command.
 * @param data       in, the parameter bytes; out, the answer. Null is
 *                   refused.
 * @param size       at most #KESTO_USB_MAX_PAYLOAD.
 * @return 0, or -1: the frame-size line, "ERROR: USB READ BURST FAILURE -
 *         bulk mode is enabled" (nothing sent), the exchange's lines, or
 *         "ERROR: kesto_usb_r: ACK of N bytes does not answer a kesto read of
 *         M bytes". @p data is written only on success.
 */
MELVO_API int kesto_usb_r(void *com_target, uint8_t op_code, uint8_t *data, uint16_t size);
/* 0 single, 1 bulk; anything above 1 is refused. The counter is left alone. */
/**
 * @param write_mode 0 single, 1 bulk.
 * @return 0, or -1 with "ERROR: kesto_usb_set_write_mode: wrong write mode"
 *         for a mode above 1 (the mode is kept).
 */
MELVO_API int kesto_usb_set_write_mode(unsigned int write_mode);
/* Leaves bulk mode, then sends the whole bulk buffer when this transport
 * counted or stored records (the stored count does not wrap with the 8-bit
 * id): 0, -1, or the MCU layer's result as it came. */
/**
 * @param com_target the concentrator link's handle; null is refused.
 * @return 0, also with "INFO: no KESTO SPI request to flush" when
 *         this transport neither counted nor stored a record (the stored
 *         count does not wrap with the 8-bit record id, so every stored
 *         record goes out);
 *         -1 with "ERROR: kesto_usb_flush: cannot flush in single write
 *         mode" (nothing changes) or "ERROR: Failed to flush kesto USB write
 *         buffer" after the MCU layer's lines (the buffer is emptied and the
 *         counter reset all the same).
 */
MELVO_API int kesto_usb_flush(void *com_target);

#ifdef __cplusplus
}
#endif

#endif /* KESTO_USB_H */
