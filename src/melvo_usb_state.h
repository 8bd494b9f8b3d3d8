/*
 * melvo_usb, inside the library: the transport's write state, reset when the
 * library starts over (cnx_com_state_reset).
 */
#ifndef MELVO_USB_STATE_H
#define MELVO_USB_STATE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Single write mode, no record id used or record stored: the transport's
 * state at program start (the bulk buffer itself is the MCU layer's). */
void cnx_usb_write_state_reset(void);

#ifdef __cplusplus
}
#endif

#endif
