/*
 * The USB road: every part of the board is reached through the MCU on its
 * serial port. The concentrator's register access (melvo_usb), the kesto's
 * frames on the borrowed concentrator link (kesto_usb) and the drenn's
 * commands (drenn_usb); the olvex is not reached this way.
 */
#include "melvo_road.h"

#include "drenn_usb.h"
#include "kesto_usb.h"
#include "kesto_usb_state.h"
#include "melvo_usb.h"
#include "melvo_usb_state.h"

/* The MCU's read-modify-write record always addresses the concentrator
 * itself: it has no place for a mux target. */
static int usb_rmw(void *com_target, uint8_t mux_target, uint16_t address, uint8_t bit_offset, uint8_t bit_count,
                   uint8_t data)
{
    (void)mux_target;
    return cnx_usb_rmw(com_target, address, bit_offset, bit_count, data);
}

const struct melvo_road melvo_road_usb = {
    "USB",
    {cnx_usb_open, cnx_usb_close, cnx_usb_w, cnx_usb_r, usb_rmw, cnx_usb_wb, cnx_usb_rb, cnx_usb_set_write_mode,
     cnx_usb_flush, cnx_usb_chunk_size, cnx_usb_get_temperature, cnx_usb_write_state_reset},
    {1, NULL, NULL, kesto_usb_w, kesto_usb_r, kesto_usb_set_write_mode, kesto_usb_flush, kesto_usb_write_state_reset,
     kesto_usb_discard_stored},
    {drenn_usb_w, drenn_usb_r, NULL, NULL},
};
