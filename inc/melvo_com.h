/**
 * @file
 * melvo_com: the one concentrator link of the process. The caller opens it
 * with a com type and a device path; every access is then forwarded to the
 * USB link (melvo_usb) or to the SPI backend (melvo_spi), and the backend's
 * result comes back unchanged.
 *
 * The link's state is the library's, kept without a lock: the board's calls
 * are made by one thread at a time (a forwarder's RX and TX threads share a
 * mutex of their own around them). A child after fork that does not exec
 * neither uses nor closes the parent's link. A signal handler that returns
 * does not fail a call, and no call is async-signal-safe. The reference's
 * front page and the guide docs/threads.md say each in full.
 */
#ifndef MELVO_COM_H
#define MELVO_COM_H

#include "melvo_export.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The road to the concentrator, chosen at cnx_com_open(). */
typedef enum cnx_com_type_t {
    CNX_COM_SPI = 0, /**< a Linux spidev device, such as /dev/spidev0.0 */
    CNX_COM_USB = 1, /**< the board's MCU on a serial port, such as /dev/ttyACM0 */
    CNX_COM_NONE = 2 /**< not connected yet */
} cnx_com_type_t;

/**
 * Opens the concentrator link of the process over the road @p com_type.
 *
 * A link already open is closed first (with its own lines). Prints "Opening
 * USB communication interface" or "Opening SPI communication interface",
 * then whatever the road's open prints: cnx_usb_open() connects to the MCU
 * (ping, status, concentrator reset) and cnx_spi_open() sets the spidev
 * device up.
 *
 * @param com_type    #CNX_COM_SPI or #CNX_COM_USB; any other value is refused
 *                    without a line.
 * @param device_path the spidev device or the MCU's serial port; null is
 *                    refused without a line.
 * @return 0 once the link is open; -1 otherwise. A refused argument leaves
 *         the link as it was. A failed open of the road leaves no handle
 *         (cnx_com_target() is null) but keeps @p com_type as the link's com
 *         type, so the next cnx_com_open() starts afresh.
 */
MELVO_API int cnx_com_open(int com_type, const char *device_path);
/**
 * Closes the concentrator link: "Closing USB communication interface" or
 * "Closing SPI communication interface", then the road's close
 * (cnx_usb_close() resets the concentrator through the MCU's GPIOs first).
 *
 * Close the kesto's link (kesto_disconnect()) first when it borrows this one
 * over USB.
 *
 * @return 0; -1 when no link is open ("ERROR: concentrator is not
 *         connected") or when the road failed to close (its lines). The
 *         handle is forgotten in every case: after a failed close the link
 *         counts as closed and can be opened again.
 */
MELVO_API int cnx_com_close(void);

/**
 * Writes one register of the concentrator (or of the chip behind the SPI
 * multiplexer at @p mux_target).
 *
 * Over USB the write goes out at once in single write mode, and is stored
 * in the bulk buffer until cnx_com_flush() in bulk write mode.
 *
 * @param mux_target 0 for the concentrator, else the multiplexer's target.
 * @param address    register address, 15 bits.
 * @param data       value to write.
 * @return 0, or -1 when no link is open (no line) or the road failed (its
 *         lines).
 */
MELVO_API int cnx_com_w(uint8_t mux_target, uint16_t address, uint8_t data);
/**
 * Reads one register.
 *
 * @param mux_target 0 for the concentrator, else the multiplexer's target.
 * @param address    register address, 15 bits.
 * @param data       receives the value; null is refused.
 * @return 0, or -1 when no link is open, @p data is null, or the road
 *         failed. Over USB a read is refused in bulk write mode ("ERROR:
 *         USB READ BURST FAILURE - bulk mode is enabled"): flush first. After
 *         a failure @p data holds nothing meaningful.
 */
MELVO_API int cnx_com_r(uint8_t mux_target, uint16_t address, uint8_t *data);
/**
 * Changes one bit field of a register and keeps its other bits.
 *
 * The field is @p bit_count bits from @p bit_offset; @p data is
 * right-aligned and its bits beyond the field are dropped. Over SPI the
 * register is read, then written; over USB the MCU does both from one
 * read-modify-write record, which always addresses the concentrator itself
 * (@p mux_target is not used), and in bulk write mode the record waits for
 * the flush.
 *
 * @param mux_target 0 for the concentrator, else the multiplexer's target
 *                   (SPI only).
 * @param address    register address, 15 bits.
 * @param bit_offset position of the field's least significant bit, 0 to 7.
 * @param bit_count  bits in the field, 1 to 8.
 * @param data       the field's new value.
 * @return 0, or -1 when no link is open or the road failed; over SPI a
 *         failed read leaves the register untouched.
 */
MELVO_API int cnx_com_rmw(uint8_t mux_target, uint16_t address, uint8_t bit_offset, uint8_t bit_count, uint8_t data);
/**
 * Writes @p size registers from @p address on, one byte each.
 *
 * Over SPI the burst goes out in frames of at most #CNX_SPI_CHUNK_SIZE
 * bytes at consecutive addresses; over USB it is one SPI record, sent at
 * once or stored in the bulk buffer. A burst that does not fit one record
 * (more than #MCU_MAX_PAYLOAD_SIZE bytes with its head), or that would
 * overflow the bulk buffer, is refused with its lines before anything is
 * sent.
 *
 * @param mux_target 0 for the concentrator, else the multiplexer's target.
 * @param address    first register address.
 * @param data       the @p size bytes to write; null is refused.
 * @param size       number of registers.
 * @return 0, or -1. Over SPI the frames before the failed one stay written.
 */
MELVO_API int cnx_com_wb(uint8_t mux_target, uint16_t address, const uint8_t *data, uint16_t size);
/**
 * Reads @p size registers from @p address on.
 *
 * @param mux_target 0 for the concentrator, else the multiplexer's target.
 * @param address    first register address.
 * @param data       receives the @p size bytes; null is refused.
 * @param size       number of registers; over USB at most what one
 *                   request carries, cnx_com_chunk_size() is a safe burst.
 * @return 0, or -1 when no link is open, the road failed, or (over USB) the
 *         link is in bulk write mode or the MCU's acknowledge does not answer
 *         the whole read ("ERROR: cnx_usb_rb: ACK of N bytes does not answer
 *         a read of M bytes"). After a failure @p data holds nothing
 *         meaningful.
 */
MELVO_API int cnx_com_rb(uint8_t mux_target, uint16_t address, uint8_t *data, uint16_t size);

/**
 * Chooses how register writes travel over USB: 0 (single) sends each at
 * once, 1 (bulk) stores them in the MCU layer's bulk buffer until
 * cnx_com_flush() sends them in one exchange.
 *
 * The mode belongs to the process, not to the open link: it survives a
 * close and reopen. Over SPI every access goes out at once and the call does
 * nothing.
 *
 * @param mode 0 single or 1 bulk; over USB any other value is refused with
 *             "ERROR: wrong write mode" and the mode is kept.
 * @return 0; -1 for a refused mode, or with "ERROR(cnx_com_set_write_mode:
 *         N): wrong communication type (SHOULD NOT HAPPEN)" when no link was
 *         ever opened.
 */
MELVO_API int cnx_com_set_write_mode(unsigned int mode);
/**
 * Sends every record stored in bulk write mode as one exchange, and returns
 * the link to single write mode.
 *
 * The bulk buffer is shared with the kesto's link over USB: the flush sends
 * its stored records too. Over SPI it does nothing and returns 0.
 *
 * @return 0, also with "INFO: no SPI request to flush" when nothing of the
 *         link's waits. -1 without a line when no link is open over USB; -1
 *         with "ERROR: cnx_usb_flush: cannot flush in single
 *         write mode" in single mode (nothing changes), or when the exchange
 *         failed ("ERROR: Failed to flush USB write buffer" after the MCU
 *         layer's lines): the mode is single and the buffer empty all the
 *         same, so the writes that were stored are lost and must be made
 *         again.
 */
MELVO_API int cnx_com_flush(void);
/**
 * The largest burst the link's road moves in one transfer:
 * #CNX_SPI_CHUNK_SIZE over SPI, #CNX_USB_CHUNK_SIZE over USB.
 *
 * @return the size in bytes, or 0 with the wrong-type line when no link was
 *         ever opened.
 */
MELVO_API size_t cnx_com_chunk_size(void);
/**
 * Reads the temperature the board's MCU measures (a status request).
 *
 * @param temperature receives degrees Celsius; null is refused.
 * @return 0, or -1: no link open, over SPI ("ERROR(cnx_com_get_temperature:
 *         N): not supported for SPI com"; the spidev road has no MCU), or the
 *         request failed ("ERROR: failed to get status from the concentrator
 *         MCU"). @p temperature is written only on success.
 */
MELVO_API int cnx_com_get_temperature(float *temperature);

/**
 * The open link's handle, for the radio transports that travel on it
 * (drenn_com_w(), olvex_com_r(), the kesto over USB).
 *
 * @return the handle, or null when no link is open (also after a failed
 *         open).
 */
MELVO_API void *cnx_com_target(void);
/**
 * The link's com type, as the last cnx_com_open() stored it.
 *
 * @return #CNX_COM_SPI, #CNX_COM_USB, or #CNX_COM_NONE before any open.
 */
MELVO_API int cnx_com_type(void);

/**
 * For a program (or a test) that starts the library over: closes a link
 * still open (with its lines), then returns the link to its state at program
 * start: no type (CNX_COM_NONE), single write mode, an empty bulk buffer, no
 * record counted, nothing out of step. */
MELVO_API void cnx_com_state_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_COM_H */
