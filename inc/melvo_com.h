/*
 * melvo_com: the one concentrator link of the process. The caller opens it
 * with a com type and a device path; every access is then forwarded to the
 * USB link (melvo_usb) or to the SPI backend (melvo_spi), and the backend's
 * result comes back unchanged.
 */
#ifndef MELVO_COM_H
#define MELVO_COM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum cnx_com_type_t {
    CNX_COM_SPI = 0,
    CNX_COM_USB = 1,
    CNX_COM_NONE = 2 /* not connected yet */
} cnx_com_type_t;

int cnx_com_open(int com_type, const char *device_path);
int cnx_com_close(void);

int cnx_com_w(uint8_t mux_target, uint16_t address, uint8_t data);
int cnx_com_r(uint8_t mux_target, uint16_t address, uint8_t *data);
int cnx_com_rmw(uint8_t mux_target, uint16_t address, uint8_t bit_offset, uint8_t bit_count, uint8_t data);
int cnx_com_wb(uint8_t mux_target, uint16_t address, const uint8_t *data, uint16_t size);
int cnx_com_rb(uint8_t mux_target, uint16_t address, uint8_t *data, uint16_t size);

int cnx_com_set_write_mode(unsigned int mode);
int cnx_com_flush(void);
size_t cnx_com_chunk_size(void);
int cnx_com_get_temperature(float *temperature);

void *cnx_com_target(void);
int cnx_com_type(void);

/* For a program (or a test) that starts the library over: closes a link
 * still open (with its lines), then returns the link to its state at program
 * start: no type (CNX_COM_NONE), single write mode, an empty bulk buffer, no
 * record counted, nothing out of step. */
void cnx_com_state_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_COM_H */
