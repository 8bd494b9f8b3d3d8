/*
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

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Firmware version the link expects (compared from the text's second
 * character on). */
extern const char *const mcu_version_string;

#define CNX_USB_CHUNK_SIZE 4096

int cnx_usb_open(const char *device_path, void **com_target_out);
int cnx_usb_close(void *com_target);

int cnx_usb_w(void *com_target, uint8_t mux_target, uint16_t address, uint8_t data);
int cnx_usb_r(void *com_target, uint8_t mux_target, uint16_t address, uint8_t *data);
int cnx_usb_rmw(void *com_target, uint16_t address, uint8_t bit_offset, uint8_t bit_count, uint8_t data);
int cnx_usb_wb(void *com_target, uint8_t mux_target, uint16_t address, const uint8_t *data, uint16_t size);
int cnx_usb_rb(void *com_target, uint8_t mux_target, uint16_t address, uint8_t *data, uint16_t size);

/* 0 = single, 1 = bulk; anything above 1 is refused. */
int cnx_usb_set_write_mode(unsigned int mode);
int cnx_usb_flush(void *com_target);
size_t cnx_usb_chunk_size(void);
/* Single write mode, no record id used or record stored: the transport's
 * state at program start (the bulk buffer itself is the MCU layer's). */
void cnx_usb_write_state_reset(void);

int cnx_usb_get_temperature(void *com_target, float *temperature);

/* Serial port set-up: raw 8N1 at speed, reads return at once (VMIN/VTIME
 * 0/0); set_blocking_linux then sets VMIN = blocking and VTIME = 1. */
int set_interface_attribs_linux(int fd, int speed);
int set_blocking_linux(int fd, uint8_t blocking);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_USB_H */
