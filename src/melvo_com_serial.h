/*
 * melvo_com, inside the library: the link's serial number, by which the
 * kesto over USB tells that the concentrator link it borrowed is gone.
 */
#ifndef MELVO_COM_SERIAL_H
#define MELVO_COM_SERIAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* A number that changes at every open and every close of the link: a holder
 * of a copy of the handle (the kesto over USB) tells by it that the link it
 * copied is gone, even when a new link's cell lies at the same address. */
unsigned int cnx_com_link_serial(void);

#ifdef __cplusplus
}
#endif

#endif
