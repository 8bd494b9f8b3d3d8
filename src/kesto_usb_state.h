/*
 * kesto_usb, inside the library: the transport's write state, reset when the
 * library starts over and left behind by a failed tuning.
 */
#ifndef KESTO_USB_STATE_H
#define KESTO_USB_STATE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Single write mode and no record counted: the transport's state at program
 * start. */
void kesto_usb_write_state_reset(void);

/* Back to single mode, and the kesto's records that wait in the MCU's bulk
 * buffer dropped unsent (records of a failed tuning, which must not go out
 * with a later flush). Returns the records dropped, or -1 when concentrator
 * records wait beside them: the buffer cannot give up the kesto's alone, and
 * nothing is dropped. */
int kesto_usb_discard_stored(void);

#ifdef __cplusplus
}
#endif

#endif
