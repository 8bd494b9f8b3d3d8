/*
 * melvo_com: the one concentrator link of the process, forwarded through the
 * road of its com type (melvo_road: the USB link, or the SPI backend).
 * Backend results pass through unchanged; this module adds no line of its
 * own to a backend failure.
 */
#include "melvo_log_print.h"
#include "melvo_com.h"

#include "melvo_aux.h"
#include "melvo_com_serial.h"
#include "melvo_mcu.h"
#include "melvo_mcu_bulk.h"
#include "melvo_mcu_port.h"
#include "melvo_road.h"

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
    LINE_TEMP = 366
};

/* The link's operations on the road of its com type, or null after the
 * wrong-type line. */
static const struct melvo_cnx_ops *road_or_say(const char *func, int line)
{
    const struct melvo_road *road = melvo_road_or_say(_cnx_com_type, func, line);
    return road != NULL ? &road->cnx : NULL;
}

static int open_link(int com_type, const char *device_path)
{
    if (_cnx_com_target != NULL)
        (void)cnx_com_close();
    _cnx_com_link_serial++;

    _cnx_com_type = com_type;
    const struct melvo_road *road = melvo_road_of(com_type);
    melvo_printf("Opening %s communication interface\n", road->name);
    return road->cnx.open(device_path, &_cnx_com_target);
}

int cnx_com_open(int com_type, const char *device_path)
{
    if (device_path == NULL || melvo_road_of(com_type) == NULL)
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

    int ret = -1;
    const struct melvo_road *road = melvo_road_or_say(_cnx_com_type, __func__, LINE_CLOSE);
    if (road != NULL) {
        melvo_printf("Closing %s communication interface\n", road->name);
        ret = road->cnx.close(_cnx_com_target);
    }
    /* The backend has released the handle, or cannot be trusted with it. */
    _cnx_com_target = NULL;
    _cnx_com_link_serial++;
    return ret;
}

/* The register operations below are bracketed by the measurement hooks and
 * refused without a line while no link is open. */

int cnx_com_w(uint8_t mux_target, uint16_t address, uint8_t data)
{
    struct timeval tm;
    _meas_time_start(&tm);
    if (_cnx_com_target == NULL)
        return -1;

    const struct melvo_cnx_ops *ops = road_or_say(__func__, LINE_W);
    const int ret = ops != NULL ? ops->w(_cnx_com_target, mux_target, address, data) : -1;
    _meas_time_stop(5, tm, __func__);
    return ret;
}

int cnx_com_r(uint8_t mux_target, uint16_t address, uint8_t *data)
{
    struct timeval tm;
    _meas_time_start(&tm);
    if (_cnx_com_target == NULL || data == NULL)
        return -1;

    const struct melvo_cnx_ops *ops = road_or_say(__func__, LINE_R);
    const int ret = ops != NULL ? ops->r(_cnx_com_target, mux_target, address, data) : -1;
    _meas_time_stop(5, tm, __func__);
    return ret;
}

int cnx_com_rmw(uint8_t mux_target, uint16_t address, uint8_t bit_offset, uint8_t bit_count, uint8_t data)
{
    struct timeval tm;
    _meas_time_start(&tm);
    if (_cnx_com_target == NULL)
        return -1;

    const struct melvo_cnx_ops *ops = road_or_say(__func__, LINE_RMW);
    const int ret = ops != NULL ? ops->rmw(_cnx_com_target, mux_target, address, bit_offset, bit_count, data) : -1;
    _meas_time_stop(5, tm, __func__);
    return ret;
}

int cnx_com_wb(uint8_t mux_target, uint16_t address, const uint8_t *data, uint16_t size)
{
    struct timeval tm;
    _meas_time_start(&tm);
    if (_cnx_com_target == NULL || data == NULL)
        return -1;

    const struct melvo_cnx_ops *ops = road_or_say(__func__, LINE_WB);
    const int ret = ops != NULL ? ops->wb(_cnx_com_target, mux_target, address, data, size) : -1;
    _meas_time_stop(5, tm, __func__);
    return ret;
}

int cnx_com_rb(uint8_t mux_target, uint16_t address, uint8_t *data, uint16_t size)
{
    struct timeval tm;
    _meas_time_start(&tm);
    if (_cnx_com_target == NULL || data == NULL)
        return -1;

    const struct melvo_cnx_ops *ops = road_or_say(__func__, LINE_RB);
    const int ret = ops != NULL ? ops->rb(_cnx_com_target, mux_target, address, data, size) : -1;
    _meas_time_stop(5, tm, __func__);
    return ret;
}

int cnx_com_set_write_mode(unsigned int mode)
{
    const struct melvo_cnx_ops *ops = road_or_say(__func__, LINE_SET_WRITE_MODE);
    return ops != NULL ? ops->set_write_mode(mode) : -1;
}

int cnx_com_flush(void)
{
    const struct melvo_cnx_ops *ops = road_or_say(__func__, LINE_FLUSH);
    return ops != NULL ? ops->flush(_cnx_com_target) : -1;
}

size_t cnx_com_chunk_size(void)
{
    const struct melvo_cnx_ops *ops = road_or_say(__func__, LINE_CHUNK_SIZE);
    return ops != NULL ? ops->chunk_size() : 0;
}

int cnx_com_get_temperature(float *temperature)
{
    if (_cnx_com_target == NULL || temperature == NULL)
        return -1;

    const struct melvo_cnx_ops *ops = road_or_say(__func__, LINE_TEMP);
    return ops != NULL ? ops->get_temperature(_cnx_com_target, temperature) : -1;
}

// The handle is lent, not given away: it is NULL before an open, and a copy kept across
// cnx_com_close() no longer refers to an open link.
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
    for (int type = 0; melvo_road_of(type) != NULL; type++)
        melvo_road_of(type)->cnx.write_state_reset();
    mcu_spi_bulk_clear();
    mcu_link_reset();
}
