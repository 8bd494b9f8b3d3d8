/*
 * kesto_com, inside the library: what a bring-up clears before it starts.
 */
#ifndef KESTO_COM_DISCARD_H
#define KESTO_COM_DISCARD_H

#ifdef __cplusplus
extern "C" {
#endif

/* The link's road back in single mode, with none of the kesto's records of
 * an earlier failure left waiting: the records dropped (0 over SPI, where
 * nothing waits), or -1 when they wait beside the concentrator's in the
 * MCU's bulk buffer and cannot be dropped alone. */
int kesto_com_discard_stored(void);

#ifdef __cplusplus
}
#endif

#endif
