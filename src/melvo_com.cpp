/*
 * melvo_com: the one concentrator link of the process, forwarded by com type
 * to the USB link or to the SPI backend. Backend results pass through
 * unchanged; this module adds no line of its own to a backend failure.
 */
#include "melvo_log_print.h"
#include "melvo_com.h"

#include "melvo_aux.h"
#include "melvo_mcu.h"
#include "melvo_mcu_bulk.h"
#include "melvo_mcu_port.h"
#include "melvo_spi.h"
#include "melvo_usb.h"

#include <stdio.h>

static int _cnx_com_type = CNX_COM_NONE;
static void *_cnx_com_target = NULL;
/* Moves at every open and close: copies of the handle are checked by it. */
static unsigned int _cnx_com_link_serial = 0;

/* Line numbers carried by the wrong-type messages: fixed, so that logs read
 * the same from one build to the next. */
enum {
    LINE_CLOSE = 118,
    LINE_W = 150,
    LINE_R = 184,
    LINE_RMW = 216,
    LINE_WB = 250,
    LINE_RB = 284,
    LINE_SET_WRITE_MODE = 308,
    LINE_FLUSH = 329,
    LINE_CHUNK_SIZE = 347,
    LINE_TEMP_SPI = 361,
    LINE_TEMP = 366
};

static void wrong_type(const char *func, int line)
{
    melvo_printf("ERROR(%s:%d): wrong communication type (SHOULD NOT HAPPEN)\n", func, line);
}

static int open_link(int com_type, const char *device_path)
{
    if (_cnx_com_target != NULL)
        (void)cnx_com_close();
    _cnx_com_link_serial++;

    _cnx_com_type = com_type;
    if (com_type == CNX_COM_USB) {
        melvo_printf("Opening USB communication interface\n");
        return cnx_usb_open(device_path, &_cnx_com_target);
    }
    melvo_printf("Opening SPI communication interface\n");
    return cnx_spi_open(device_path, &_cnx_com_target);
}

int cnx_com_open(int com_type, const char *device_path)
{
    if (device_path == NULL || (unsigned int)com_type > CNX_COM_USB)
        return -1;

    /* Closing the current link and opening the new one are one sequence of
     * MCU exchanges: a silent MCU makes it wait one bound, not one for each. */
    mcu_sequence_begin();
    const int ret = open_link(com_type, device_path);
    mcu_sequence_end();
    return ret;
}

int cnx_com_close(void)
{
    if (_cnx_com_target == NULL) {
        melvo_printf("ERROR: concentrator is not connected\n");
        return -1;
    }

    int ret;
    switch (_cnx_com_type) {
    case CNX_COM_SPI:
        melvo_printf("Closing SPI communication interface\n");
        ret = cnx_spi_close(_cnx_com_target);
        break;
    case CNX_COM_USB:
        melvo_printf("Closing USB communication interface\n");
        ret = cnx_usb_close(_cnx_com_target);
        break;
    default:
        wrong_type(__func__, LINE_CLOSE);
        ret = -1;
        break;
    }
    /* The backend has released the handle, or cannot be trusted with it. */
    _cnx_com_target = NULL;
    _cnx_com_link_serial++;
    return ret;
}

int cnx_com_w(uint8_t mux_target, uint16_t address, uint8_t data)
{
    struct timeval tm;
    _meas_time_start(&tm);
    if (_cnx_com_target == NULL)
        return -1;

    int ret;
    switch (_cnx_com_type) {
    case CNX_COM_SPI:
        ret = cnx_spi_w(_cnx_com_target, mux_target, address, data);
        break;
    case CNX_COM_USB:
        ret = cnx_usb_w(_cnx_com_target, mux_target, address, data);
        break;
    default:
        wrong_type(__func__, LINE_W);
        ret = -1;
        break;
    }
    _meas_time_stop(5, tm, __func__);
    return ret;
}

int cnx_com_r(uint8_t mux_target, uint16_t address, uint8_t *data)
{
    struct timeval tm;
    _meas_time_start(&tm);
    if (_cnx_com_target == NULL || data == NULL)
        return -1;

    int ret;
    switch (_cnx_com_type) {
    case CNX_COM_SPI:
        ret = cnx_spi_r(_cnx_com_target, mux_target, address, data);
        break;
    case CNX_COM_USB:
        ret = cnx_usb_r(_cnx_com_target, mux_target, address, data);
        break;
    default:
        wrong_type(__func__, LINE_R);
        ret = -1;
        break;
    }
    _meas_time_stop(5, tm, __func__);
    return ret;
}

int cnx_com_rmw(uint8_t mux_target, uint16_t address, uint8_t bit_offset, uint8_t bit_count, uint8_t data)
{
    struct timeval tm;
    _meas_time_start(&tm);
    if (_cnx_com_target == NULL)
        return -1;

    int ret;
    switch (_cnx_com_type) {
    case CNX_COM_SPI:
        ret = cnx_spi_rmw(_cnx_com_target, mux_target, address, bit_offset, bit_count, data);
        break;
    case CNX_COM_USB:
        /* The MCU's read-modify-write record always addresses the
         * concentrator itself: it has no place for a mux target. */
        ret = cnx_usb_rmw(_cnx_com_target, address, bit_offset, bit_count, data);
        break;
    default:
        wrong_type(__func__, LINE_RMW);
        ret = -1;
        break;
    }
    _meas_time_stop(5, tm, __func__);
    return ret;
}

int cnx_com_wb(uint8_t mux_target, uint16_t address, const uint8_t *data, uint16_t size)
{
    struct timeval tm;
    _meas_time_start(&tm);
    if (_cnx_com_target == NULL || data == NULL)
        return -1;

    int ret;
    switch (_cnx_com_type) {
    case CNX_COM_SPI:
        ret = cnx_spi_wb(_cnx_com_target, mux_target, address, data, size);
        break;
    case CNX_COM_USB:
        ret = cnx_usb_wb(_cnx_com_target, mux_target, address, data, size);
        break;
    default:
        wrong_type(__func__, LINE_WB);
        ret = -1;
        break;
    }
    _meas_time_stop(5, tm, __func__);
    return ret;
}

int cnx_com_rb(uint8_t mux_target, uint16_t address, uint8_t *data, uint16_t size)
{
    struct timeval tm;
    _meas_time_start(&tm);
    if (_cnx_com_target == NULL || data == NULL)
        return -1;

    int ret;
    switch (_cnx_com_type) {
    case CNX_COM_SPI:
        ret = cnx_spi_rb(_cnx_com_target, mux_target, address, data, size);
        break;
    case CNX_COM_USB:
        ret = cnx_usb_rb(_cnx_com_target, mux_target, address, data, size);
        break;
    default:
        wrong_type(__func__, LINE_RB);
        ret = -1;
        break;
    }
    _meas_time_stop(5, tm, __func__);
    return ret;
}

int cnx_com_set_write_mode(unsigned int mode)
{
    switch (_cnx_com_type) {
    case CNX_COM_SPI:
        return 0; /* every SPI access goes out at once */
    case CNX_COM_USB:
        return cnx_usb_set_write_mode(mode);
    default:
        wrong_type(__func__, LINE_SET_WRITE_MODE);
        return -1;
    }
}

int cnx_com_flush(void)
{
    switch (_cnx_com_type) {
    case CNX_COM_SPI:
        return 0;
    case CNX_COM_USB:
        return cnx_usb_flush(_cnx_com_target);
    default:
        wrong_type(__func__, LINE_FLUSH);
        return -1;
    }
}

size_t cnx_com_chunk_size(void)
{
    switch (_cnx_com_type) {
    case CNX_COM_SPI:
        return cnx_spi_chunk_size();
    case CNX_COM_USB:
        return cnx_usb_chunk_size();
    default:
        wrong_type(__func__, LINE_CHUNK_SIZE);
        return 0;
    }
}

int cnx_com_get_temperature(float *temperature)
{
    if (_cnx_com_target == NULL || temperature == NULL)
        return -1;

    switch (_cnx_com_type) {
    case CNX_COM_SPI:
        melvo_printf("ERROR(%s:%d): not supported for SPI com\n", __func__, LINE_TEMP_SPI);
        return -1;
    case CNX_COM_USB:
        return cnx_usb_get_temperature(_cnx_com_target, temperature);
    default:
        wrong_type(__func__, LINE_TEMP);
        return -1;
    }
}

void *cnx_com_target(void)
{
    return _cnx_com_target;
}

int cnx_com_type(void)
{
    return _cnx_com_type;
}

unsigned int cnx_com_link_serial(void)
{
    return _cnx_com_link_serial;
}

void cnx_com_state_reset(void)
{
    if (_cnx_com_target != NULL)
        (void)cnx_com_close();
    _cnx_com_target = NULL;
    _cnx_com_type = CNX_COM_NONE;
    cnx_usb_write_state_reset();
    mcu_spi_bulk_clear();
    mcu_link_reset();
}
