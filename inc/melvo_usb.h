/**
 * @file
 * melvo_usb: the concentrator link through the board's MCU, a serial port
 * such as /dev/ttyACM0. Every register access becomes one SPI request record,
 * sent at once (single write mode) or queued in the bulk buffer until
 * cnx_usb_flush (bulk write mode).
 *
 * The com target is a heap cell holding the port's file descriptor; the radio
 * transports that travel through the MCU read the descriptor from it.
 */
#ifndef MELVO_USB_H
#define MELVO_USB_H

#include "melvo_export.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Firmware version the link expects (compared from the text's second
 * character on). */
/** Firmware version the link expects, "00.02.06": a ping that reports
 * another prints a "WARNING: MCU version mismatch" line and the link still
 * opens. */
MELVO_API extern const char *const mcu_version_string;

/** Largest burst, in bytes, that cnx_usb_chunk_size() advises. */
#define CNX_USB_CHUNK_SIZE 4096

/**
 * Opens the MCU's serial port and connects to the MCU.
 *
 * In order: opens the port, takes an exclusive advisory lock on it, makes it
 * non-blocking, raw 8N1 at 115200 baud ("INFO: Configuring TTY"), drains
 * what the MCU sent before ("INFO: Flushing TTY", one "NOTE: flushing
 * serial port (0xNN)" line per byte), sets VMIN 1 ("INFO: Setting TTY in
 * blocking mode"), pings the MCU ("INFO: Connect to MCU", "INFO:
 * Concentrator MCU version is ..."), reads its status ("INFO: MCU status:
 * sys_time:N temperature:T.ToC") and resets the concentrator through the
 * MCU's GPIOs. The link's resynchronisation state starts afresh.
 *
 * @param device_path    the serial port, such as /dev/ttyACM0.
 * @param com_target_out receives the handle (a cell holding the descriptor).
 * @return 0, or -1 with its line: "ERROR: failed to open COM port PATH -
 *         REASON", "ERROR: COM port PATH is in use by another process"
 *         (another process holds the lock; nothing was written), "ERROR:
 *         failed to configure COM port PATH", "ERROR: failed to ping the
 *         concentrator MCU", "ERROR: failed to get status from the
 *         concentrator MCU" or "ERROR: failed to reset QUARN". A failure
 *         closes the port and frees the cell; @p com_target_out is then null
 *         or left as it was. Null arguments are refused without a line.
 */
MELVO_API int cnx_usb_open(const char *device_path, void **com_target_out);
/**
 * Resets the concentrator through the MCU's GPIOs, closes the port and frees
 * the handle.
 *
 * @param com_target the handle from cnx_usb_open(); null is refused.
 * @return 0, or -1 with "ERROR: failed to reset QUARN" and/or "ERROR: failed
 *         to close USB file", then "ERROR: USB PORT FAILED TO CLOSE". The
 *         handle is freed in every case and must not be used again.
 */
MELVO_API int cnx_usb_close(void *com_target);

/**
 * Writes one register as one SPI transfer record: sent at once in single
 * write mode, stored in the bulk buffer in bulk mode.
 *
 * @param com_target the link's handle; null is refused.
 * @param mux_target 0 for the concentrator, else the multiplexer's target.
 * @param address    register address, 15 bits.
 * @param data       value to write.
 * @return 0, or -1: the exchange failed (the MCU layer's lines) or the bulk
 *         buffer refused the record ("ERROR: cannot insert a new SPI request
 *         in bulk buffer - too many requests" or "- buffer full"), which
 *         leaves the buffer as it was.
 */
MELVO_API int cnx_usb_w(void *com_target, uint8_t mux_target, uint16_t address, uint8_t data);
/**
 * Reads one register (cnx_usb_rb() of one byte).
 *
 * @param com_target the link's handle; null is refused.
 * @param mux_target 0 for the concentrator, else the multiplexer's target.
 * @param address    register address, 15 bits.
 * @param data       receives the value; null is refused.
 * @return 0, or -1 as cnx_usb_rb().
 */
MELVO_API int cnx_usb_r(void *com_target, uint8_t mux_target, uint16_t address, uint8_t *data);
/**
 * Changes one bit field of a concentrator register through the MCU's
 * read-modify-write record (mask and bits), sent at once or stored in bulk
 * mode. The record has no mux target: it always addresses the concentrator.
 *
 * @param com_target the link's handle; null is refused.
 * @param address    register address.
 * @param bit_offset position of the field's least significant bit; 8 or
 *                   more gives an empty mask (the register is kept).
 * @param bit_count  bits in the field; 8 or more covers the whole byte.
 * @param data       the field's value, right-aligned.
 * @return 0, or -1 as cnx_usb_w().
 */
MELVO_API int cnx_usb_rmw(void *com_target, uint16_t address, uint8_t bit_offset, uint8_t bit_count, uint8_t data);
/**
 * Writes @p size registers as one SPI transfer record (7-byte head, then the
 * data), sent at once or stored in bulk mode.
 *
 * @param com_target the link's handle; null is refused.
 * @param mux_target 0 for the concentrator, else the multiplexer's target.
 * @param address    first register address.
 * @param data       the @p size bytes; null is refused.
 * @param size       number of registers.
 * @return 0, or -1. A record longer than one request carries is refused
 *         before it is built: "ERROR: payload size exceeds maximum transfer
 *         size (req:N, max:4200)" and "ERROR: failed to write
 *         REQ_MULTIPLE_SPI request" in single mode, the bulk buffer's line in
 *         bulk mode; nothing is sent and the buffer is unchanged.
 */
MELVO_API int cnx_usb_wb(void *com_target, uint8_t mux_target, uint16_t address, const uint8_t *data, uint16_t size);
/**
 * Reads @p size registers as one SPI transfer record sent at once.
 *
 * @param com_target the link's handle; null is refused.
 * @param mux_target 0 for the concentrator, else the multiplexer's target.
 * @param address    first register address.
 * @param data       receives the @p size bytes; null is refused.
 * @param size       number of registers.
 * @return 0, or -1: refused in bulk mode ("ERROR: USB READ BURST FAILURE -
 *         bulk mode is enabled"; nothing sent, the stored records kept), a
 *         record too long for one request, a failed exchange, or an
 *         acknowledge that does not answer the record whole ("ERROR:
 *         cnx_usb_rb: ACK of N bytes does not answer a read of M bytes").
 *         @p data is written only on success.
 */
MELVO_API int cnx_usb_rb(void *com_target, uint8_t mux_target, uint16_t address, uint8_t *data, uint16_t size);

/* 0 = single, 1 = bulk; anything above 1 is refused. */
/**
 * Sets the write mode of the USB road, process-wide (see
 * cnx_com_set_write_mode()).
 *
 * @param mode 0 single, 1 bulk.
 * @return 0, or -1 with "ERROR: wrong write mode" for a mode above 1 (the
 *         mode is kept).
 */
MELVO_API int cnx_usb_set_write_mode(unsigned int mode);
/**
 * Leaves bulk mode, then sends the records stored since the last flush as
 * one REQ_MULTIPLE_SPI exchange (see cnx_com_flush()).
 *
 * @param com_target the link's handle; null is refused.
 * @return 0, also with "INFO: no SPI request to flush" when this road
 *         stored nothing or the kesto's flush already sent it; -1 with
 *         "ERROR: cnx_usb_flush: cannot flush in single write mode" in single
 *         mode, or "ERROR: Failed to flush USB write buffer" when the
 *         exchange failed. Whatever the outcome the mode is single, the bulk
 *         buffer empty and the record ids start again from 0.
 */
MELVO_API int cnx_usb_flush(void *com_target);
/**
 * @return #CNX_USB_CHUNK_SIZE.
 */
MELVO_API size_t cnx_usb_chunk_size(void);

/**
 * Reads the MCU's temperature with a status request.
 *
 * @param com_target  the link's handle; null is refused.
 * @param temperature receives degrees Celsius; null is refused.
 * @return 0, or -1 with "ERROR: failed to get status from the concentrator
 *         MCU"; @p temperature is written only on success.
 */
MELVO_API int cnx_usb_get_temperature(void *com_target, float *temperature);

/* Serial port set-up: raw 8N1 at speed, reads return at once (VMIN/VTIME
 * 0/0); set_blocking_linux then sets VMIN = blocking and VTIME = 1. */
/**
 * Sets a serial port raw: 8 data bits, no parity, one stop bit, receiver on,
 * modem lines ignored, no flow control or character translation, and reads
 * that return at once with what is waiting (VMIN 0, VTIME 0).
 *
 * @param fd    the port's descriptor.
 * @param speed a termios speed constant such as B115200.
 * @return 0, or -1 when tcgetattr() or tcsetattr() fails (no line; the port
 *         keeps its settings).
 */
MELVO_API int set_interface_attribs_linux(int fd, int speed);
/**
 * Sets how a read of the port waits: VMIN = @p blocking and VTIME = 1 (0.1 s
 * of silence between bytes ends a read). A descriptor opened non-blocking,
 * as cnx_usb_open() leaves it, still returns at once.
 *
 * @param fd       the port's descriptor.
 * @param blocking bytes a read waits for (VMIN).
 * @return 0, or -1 when tcgetattr() or tcsetattr() fails (no line).
 */
MELVO_API int set_blocking_linux(int fd, uint8_t blocking);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_USB_H */
