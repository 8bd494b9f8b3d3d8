/*
 * kesto_com: the kesto's link, forwarded by com type to its own spidev device
 * (kesto_spi) or to the concentrator's MCU (kesto_usb).
 */
#include "melvo_log_print.h"
#include "kesto_com.h"

#include "kesto_spi.h"
#include "kesto_usb.h"
#include "melvo_com.h"
#include "melvo_spi.h"

#include <stdio.h>

static int _kesto_com_type = CNX_COM_NONE;
static void *_kesto_com_target = NULL;
/* Over USB: the concentrator link's serial when its handle was copied. */
static unsigned int _kesto_borrowed_serial = 0;

static void wrong_type(const char *func, int line)
{
    melvo_printf("ERROR(%s:%d): wrong communication type (SHOULD NOT HAPPEN)\n", func, line);
}

/* What the link holds is released before it takes another: a handle of its
 * own over SPI (descriptor, lock and cell), which would otherwise be lost
 * with its node still locked. A borrowed handle stays with its owner. A
 * failed close prints its backend line; a second one releases the cell. */
static void release_held_link(void)
{
    if (_kesto_com_type == CNX_COM_SPI && _kesto_com_target != NULL) {
        if (cnx_spi_close(_kesto_com_target) != 0)
            (void)cnx_spi_close(_kesto_com_target);
        _kesto_com_target = NULL;
    }
}

/* Over USB the handle is the concentrator link's: it is good only while that
 * link is still the one it was borrowed from, open over USB. After a close or
 * a re-open of that link the cell is freed, and its memory or its descriptor
 * number may belong to anything by now: nothing is sent through it. */
static bool borrowed_handle_gone(const char *func)
{
    if (_kesto_com_type != CNX_COM_USB)
        return false;
    if (cnx_com_link_serial() == _kesto_borrowed_serial && cnx_com_target() == _kesto_com_target &&
        cnx_com_type() == CNX_COM_USB)
        return false;
    melvo_printf("ERROR: %s: the concentrator link that the kesto was opened on is closed\n", func);
    return true;
}

int kesto_com_open(int com_type, const char *device_path)
{
    release_held_link();
    _kesto_com_type = com_type;

    switch (com_type) {
    case CNX_COM_SPI: {
        /* The backend fills the handle only when it succeeds: a failed open
         * leaves no handle, never one borrowed from an earlier USB link, which
         * a later close would otherwise release under the concentrator. */
        void *handle = NULL;
        const int ret = cnx_spi_open(device_path, &handle);
        _kesto_com_target = handle;
        if (ret != 0) {
            melvo_printf("ERROR: %s: Failed to connect to kesto radio on %s\n", __func__,
                   device_path != NULL ? device_path : "(null)");
            return -1;
        }
        return 0;
    }
    case CNX_COM_USB:
        /* A concentrator link over SPI has a handle too, but its descriptor
         * is the concentrator's spidev device: MCU requests written there
         * would go out as SPI bytes. */
        if (cnx_com_target() != NULL && cnx_com_type() != CNX_COM_USB) {
            _kesto_com_target = NULL;
            melvo_printf("ERROR: %s: the concentrator link is not open over USB\n", __func__);
            return -1;
        }
        /* Not tested further: without a concentrator link every transfer
         * fails, silently. */
        _kesto_com_target = cnx_com_target();
        _kesto_borrowed_serial = cnx_com_link_serial();
        return 0;
    default:
        melvo_printf("ERROR: %s: wrong COM type\n", __func__);
        return -1;
    }
}

int kesto_com_close(void)
{
    switch (_kesto_com_type) {
    case CNX_COM_SPI:
        if (cnx_spi_close(_kesto_com_target) != 0) {
            melvo_printf("ERROR: %s: Failed to disconnect KESTO radio\n", __func__);
            return -1;
        }
        break;
    case CNX_COM_USB:
        break; /* the handle belongs to the concentrator link */
    default:
        melvo_printf("ERROR: %s: kesto not connected\n", __func__);
        return -1;
    }
    _kesto_com_target = NULL;
    _kesto_com_type = CNX_COM_NONE;
    return 0;
}

int kesto_com_w(uint8_t op_code, const uint8_t *data, uint16_t size)
{
    if (_kesto_com_target == NULL || data == NULL)
        return -1;
    if (borrowed_handle_gone(__func__))
        return -1;

    switch (_kesto_com_type) {
    case CNX_COM_SPI:
        return kesto_spi_w(_kesto_com_target, op_code, data, size);
    case CNX_COM_USB:
        return kesto_usb_w(_kesto_com_target, op_code, data, size);
    default:
        melvo_printf("ERROR: wrong communication type (SHOULD NOT HAPPEN)\n");
        return -1;
    }
}

int kesto_com_r(uint8_t op_code, uint8_t *data, uint16_t size)
{
    if (_kesto_com_target == NULL || data == NULL)
        return -1;
    if (borrowed_handle_gone(__func__))
        return -1;

    switch (_kesto_com_type) {
    case CNX_COM_SPI:
        return kesto_spi_r(_kesto_com_target, op_code, data, size);
    case CNX_COM_USB:
        return kesto_usb_r(_kesto_com_target, op_code, data, size);
    default:
        melvo_printf("ERROR: wrong communication type (SHOULD NOT HAPPEN)\n");
        return -1;
    }
}

int kesto_com_set_write_mode(unsigned int write_mode)
{
    switch (_kesto_com_type) {
    case CNX_COM_SPI:
        return 0; /* every SPI frame goes out at once */
    case CNX_COM_USB:
        return kesto_usb_set_write_mode(write_mode);
    default:
        wrong_type(__func__, __LINE__);
        return -1;
    }
}

int kesto_com_flush(void)
{
    switch (_kesto_com_type) {
    case CNX_COM_SPI:
        return 0;
    case CNX_COM_USB:
        if (_kesto_com_target != NULL && borrowed_handle_gone(__func__))
            return -1;
        return kesto_usb_flush(_kesto_com_target);
    default:
        wrong_type(__func__, __LINE__);
        return -1;
    }
}

void kesto_com_state_reset(void)
{
    if (_kesto_com_type != CNX_COM_NONE)
        (void)kesto_com_close();
    _kesto_com_target = NULL;
    _kesto_com_type = CNX_COM_NONE;
    kesto_usb_write_state_reset();
}
