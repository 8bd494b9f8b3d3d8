/*
 * kesto_com: the one link of the process to the auxiliary radio (the kesto),
 * a single-channel radio driven by command frames (one opcode byte, then its
 * parameter bytes, shifted in while the chip answers in the same transfer).
 *
 * The link takes one of two roads, chosen at open by com type:
 *   0 (SPI) the kesto's own spidev device, opened through cnx_spi_open;
 *   1 (USB) the concentrator's MCU, device selector 1: the link borrows the
 *           concentrator link's handle (cnx_com_target), which must be open
 *           over USB first and stays owned by it; close the kesto first.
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

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* com_type: 0 SPI (device_path names the kesto's spidev device), 1 USB
 * (device_path unused). The com type is stored first, whatever its value. */
int kesto_com_open(int com_type, const char *device_path);
int kesto_com_close(void);
/* For a program (or a test) that starts the library over: closes the kesto
 * link if it is open, then returns it to its state at program start (not
 * connected, single write mode, no record counted). */
void kesto_com_state_reset(void);

/* One frame: op_code, then the size bytes of data. A read returns in data the
 * size bytes the kesto sent back while data went out (the byte clocked during
 * the opcode is dropped). Null data or an unopened link: -1, no line. */
int kesto_com_w(uint8_t op_code, const uint8_t *data, uint16_t size);
int kesto_com_r(uint8_t op_code, uint8_t *data, uint16_t size);

/* Over USB: 0 single, 1 bulk (writes stored until kesto_com_flush; reads
 * refused). Over SPI both do nothing and return 0. */
int kesto_com_set_write_mode(unsigned int write_mode);
int kesto_com_flush(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTO_COM_H */
