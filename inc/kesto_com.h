/**
 * @file
 * kesto_com: the one link of the process to the auxiliary radio (the kesto),
 * a single-channel radio driven by command frames (one opcode byte, then its
 * parameter bytes, shifted in while the chip answers in the same transfer).
 *
 * The link takes one of two roads, chosen at open by com type:
 * @code{.unparsed}
 *   0 (SPI) the kesto's own spidev device, opened through cnx_spi_open;
 *   1 (USB) the concentrator's MCU, device selector 1: the link borrows the
 *           concentrator link's handle (cnx_com_target), which must be open
 *           over USB first and stays owned by it; close the kesto first.
 *           A transfer or flush after that link was closed or opened again
 *           sends nothing, prints "ERROR: %s: the concentrator link that the
 *           kesto was opened on is closed" and returns -1; close the kesto
 *           and open it again on the live link.
 * @endcode
 * An open while the link is open over SPI first closes that device.
 * Every operation is forwarded to kesto_spi or kesto_usb. Over USB, writes
 * may be stored in the MCU's bulk buffer (write mode 1) until a flush; the
 * buffer is shared with the concentrator link, and a flush by either sends
 * everything stored in it.
 *
 * A frame carries at most KESTO_USB_MAX_PAYLOAD parameter bytes over USB and
 * KESTO_SPI_MAX_PAYLOAD over SPI; a longer one is refused with one line
 * before anything is sent.
 */
#ifndef KESTO_COM_H
#define KESTO_COM_H

#include "melvo_export.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* com_type: 0 SPI (device_path names the kesto's spidev device), 1 USB
 * (device_path unused). The com type is stored first, whatever its value. */
/**
 * Opens the kesto's link over the road of @p com_type. The com type is
 * stored first, whatever its value.
 *
 * @param com_type    #CNX_COM_SPI: the kesto's own spidev device, opened
 *                    through cnx_spi_open(); #CNX_COM_USB: the concentrator
 *                    link's handle, borrowed (open it over USB first).
 * @param device_path the kesto's spidev device; not used over USB.
 * @return 0, or -1: "ERROR: kesto_com_open: Failed to connect to kesto radio
 *         on PATH" after the spidev open's line (the link keeps com type 0
 *         with no handle: its transfers fail without a line and
 *         kesto_com_close() reports a failed disconnect); "ERROR:
 *         kesto_com_open: the concentrator link is not open over USB" (a
 *         concentrator link over SPI); "ERROR: kesto_com_open: wrong COM
 *         type" (the type stays, and kesto_com_close() says "kesto not
 *         connected"). Over USB with no concentrator link open the call
 *         succeeds, and every transfer then fails without a line. Open again
 *         to recover.
 */
MELVO_API int kesto_com_open(int com_type, const char *device_path);
/**
 * Closes the kesto's link: over SPI closes its spidev device; over USB only
 * lets go of the borrowed handle.
 *
 * @return 0, or -1 with "ERROR: kesto_com_close: Failed to disconnect KESTO
 *         radio" (the SPI close failed; the link stays as it was, and
 *         closing again releases it) or "ERROR: kesto_com_close: kesto not
 *         connected".
 */
MELVO_API int kesto_com_close(void);
/**
 * For a program (or a test) that starts the library over: closes the kesto
 * link if it is open, then returns it to its state at program start (not
 * connected, single write mode, no record counted). */
MELVO_API void kesto_com_state_reset(void);

/* One frame: op_code, then the size bytes of data. A read returns in data the
 * size bytes the kesto sent back while data went out (the byte clocked during
 * the opcode is dropped). Null data or an unopened link: -1, no line. */
/**
 * Sends one frame: @p op_code, then the @p size bytes of @p data. Over USB in
 * bulk mode the frame is stored until kesto_com_flush().
 *
 * @param op_code the kesto command.
 * @param data    its parameter bytes; null is refused.
 * @param size    parameter bytes, at most #KESTO_USB_MAX_PAYLOAD over USB
 *                and #KESTO_SPI_MAX_PAYLOAD over SPI; a longer frame is
 *                refused with one line before anything is sent.
 * @return 0, or -1 (null data or no link open: no line).
 */
MELVO_API int kesto_com_w(uint8_t op_code, const uint8_t *data, uint16_t size);
/**
 * Sends one frame and returns in @p data the @p size bytes the kesto sent
 * back while @p data went out.
 *
 * @param op_code the kesto command.
 * @param data    in, the parameter bytes; out, the answer. Null is refused.
 * @param size    parameter bytes, within the road's limit.
 * @return 0, or -1; over USB a read is refused in bulk mode ("ERROR: USB
 *         READ BURST FAILURE - bulk mode is enabled") and taken only from an
 *         acknowledge that holds its record whole ("ERROR: kesto_usb_r: ACK
 *         of N bytes does not answer a kesto read of M bytes"). @p data is
 *         written only on success.
 */
MELVO_API int kesto_com_r(uint8_t op_code, uint8_t *data, uint16_t size);

/* Over USB: 0 single, 1 bulk (writes stored until kesto_com_flush; reads
 * refused). Over SPI both do nothing and return 0. */
/**
 * Over USB sets the kesto's write mode (kesto_usb_set_write_mode()); over
 * SPI does nothing.
 *
 * @param write_mode 0 single, 1 bulk.
 * @return 0; -1 for a mode above 1 over USB, or with
 *         "ERROR(kesto_com_set_write_mode:N): wrong communication type
 *         (SHOULD NOT HAPPEN)" when the link is not open.
 */
MELVO_API int kesto_com_set_write_mode(unsigned int write_mode);
/**
 * Over USB sends the stored frames (kesto_usb_flush()); over SPI does
 * nothing.
 *
 * @return 0, or -1 as kesto_usb_flush(), or with the wrong-type line when
 *         the link is not open.
 */
MELVO_API int kesto_com_flush(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTO_COM_H */
