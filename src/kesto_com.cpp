/*
 * kesto_com: the kesto's link, forwarded through the road of its com type
 * (melvo_road): its own spidev device (kesto_spi), or the concentrator's MCU
 * (kesto_usb) on the concentrator link's handle, borrowed.
 */
#include "melvo_log_print.h"
#include "kesto_com.h"
#include "kesto_com_discard.h"

#include "melvo_com.h"
#include "melvo_com_serial.h"
#include "melvo_road.h"

#include <stdio.h>

static int _kesto_com_type = CNX_COM_NONE;
static void *_kesto_com_target = NULL;
/* Over USB: the concentrator link's serial when its handle was copied. */
static unsigned int _kesto_borrowed_serial = 0;

/* Line numbers carried by the wrong-type messages: fixed, so that logs read
 * the same from one build to the next. */
enum { LINE_SET_WRITE_MODE = 157, LINE_FLUSH = 172 };

/* The link's operations on the road of its com type, or null after the
 * wrong-type line (the located one when func is given). */
static const struct melvo_kesto_ops *road_or_say(const char *func, int line)
{
    const struct melvo_road *road = melvo_road_or_say(_kesto_com_type, func, line);
    return road != NULL ? &road->kesto : NULL;
}

/* Whether the link holds a handle of its own (descriptor, lock and cell),
 * rather than one borrowed from the concentrator link. */
static const struct melvo_kesto_ops *own_handle_road(void)
{
    const struct melvo_road *road = melvo_road_of(_kesto_com_type);
    return road != NULL && !road->kesto.borrows_concentrator_link ? &road->kesto : NULL;
}

/* What the link holds is released before it takes another: a handle of its
 * own, which would otherwise be lost with its node still locked. A borrowed
 * handle stays with its owner. A failed close prints its backend line; a
 * second one releases the cell. */
static void release_held_link(void)
{
    const struct melvo_kesto_ops *own = own_handle_road();
    if (own != NULL && _kesto_com_target != NULL) {
        if (own->close(_kesto_com_target) != 0)
            (void)own->close(_kesto_com_target);
        _kesto_com_target = NULL;
    }
}

/* A borrowed handle is the concentrator link's: it is good only while that
 * link is still the one it was borrowed from, open on the same road. After a
 * close or a re-open of that link the cell is freed, and its memory or its
 * descriptor number may belong to anything by now: nothing is sent through
 * it. */
static bool borrowed_handle_gone(const char *func)
{
    const struct melvo_road *road = melvo_road_of(_kesto_com_type);
    if (road == NULL || !road->kesto.borrows_concentrator_link)
        return false;
    if (cnx_com_link_serial() == _kesto_borrowed_serial && cnx_com_target() == _kesto_com_target &&
        cnx_com_type() == _kesto_com_type)
        return false;
    melvo_printf("ERROR: %s: the concentrator link that the kesto was opened on is closed\n", func);
    return true;
}

/* The backend fills the handle only when it succeeds: a failed open leaves
 * no handle, never one borrowed from an earlier link, which a later close
 * would otherwise release under the concentrator. */
static int open_own_device(const struct melvo_kesto_ops *ops, const char *device_path)
{
    void *handle = NULL;
    const int ret = ops->open(device_path, &handle);
    _kesto_com_target = handle;
    if (ret != 0) {
        melvo_printf("ERROR: %s: Failed to connect to kesto radio on %s\n", "kesto_com_open",
                     device_path != NULL ? device_path : "(null)");
        return -1;
    }
    return 0;
}

/* A concentrator link on another road has a handle too, but its descriptor
 * is that road's device (the concentrator's spidev device): requests for the
 * MCU written there would go out as SPI bytes. */
static int borrow_concentrator_link(int com_type)
{
    if (cnx_com_target() != NULL && cnx_com_type() != com_type) {
        _kesto_com_target = NULL;
        melvo_printf("ERROR: %s: the concentrator link is not open over USB\n", "kesto_com_open");
        return -1;
    }
    /* Not tested further: without a concentrator link every transfer
     * fails, silently. */
    _kesto_com_target = cnx_com_target();
    _kesto_borrowed_serial = cnx_com_link_serial();
    return 0;
}

int kesto_com_open(int com_type, const char *device_path)
{
    release_held_link();
    _kesto_com_type = com_type;

    const struct melvo_road *road = melvo_road_of(com_type);
    if (road == NULL) {
        melvo_printf("ERROR: %s: wrong COM type\n", __func__);
        return -1;
    }
    if (road->kesto.borrows_concentrator_link)
        return borrow_concentrator_link(com_type);
    return open_own_device(&road->kesto, device_path);
}

int kesto_com_close(void)
{
    const struct melvo_road *road = melvo_road_of(_kesto_com_type);
    if (road == NULL) {
        melvo_printf("ERROR: %s: kesto not connected\n", __func__);
        return -1;
    }
    /* A borrowed handle belongs to the concentrator link. */
    if (!road->kesto.borrows_concentrator_link && road->kesto.close(_kesto_com_target) != 0) {
        melvo_printf("ERROR: %s: Failed to disconnect KESTO radio\n", __func__);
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

    const struct melvo_kesto_ops *ops = road_or_say(NULL, 0);
    return ops != NULL ? ops->w(_kesto_com_target, op_code, data, size) : -1;
}

int kesto_com_r(uint8_t op_code, uint8_t *data, uint16_t size)
{
    if (_kesto_com_target == NULL || data == NULL)
        return -1;
    if (borrowed_handle_gone(__func__))
        return -1;

    const struct melvo_kesto_ops *ops = road_or_say(NULL, 0);
    return ops != NULL ? ops->r(_kesto_com_target, op_code, data, size) : -1;
}

int kesto_com_set_write_mode(unsigned int write_mode)
{
    const struct melvo_kesto_ops *ops = road_or_say(__func__, LINE_SET_WRITE_MODE);
    return ops != NULL ? ops->set_write_mode(write_mode) : -1;
}

int kesto_com_flush(void)
{
    const struct melvo_kesto_ops *ops = road_or_say(__func__, LINE_FLUSH);
    if (ops == NULL)
        return -1;
    if (_kesto_com_target != NULL && borrowed_handle_gone(__func__))
        return -1;
    return ops->flush(_kesto_com_target);
}

int kesto_com_discard_stored(void)
{
    const struct melvo_road *road = melvo_road_of(_kesto_com_type);
    return road != NULL ? road->kesto.discard_stored() : 0;
}

void kesto_com_state_reset(void)
{
    if (_kesto_com_type != CNX_COM_NONE)
        (void)kesto_com_close();
    _kesto_com_target = NULL;
    _kesto_com_type = CNX_COM_NONE;
    for (int type = 0; melvo_road_of(type) != NULL; type++)
        melvo_road_of(type)->kesto.write_state_reset();
}
