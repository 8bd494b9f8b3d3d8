/*
 * melvo_mcu_bulk: what the transports in src/ use of the bulk buffer beyond
 * the public header: each stores its records under its name, and learns how
 * many of them wait in the buffer or were lost with another's failed flush.
 */
#ifndef MELVO_MCU_BULK_H
#define MELVO_MCU_BULK_H

#include <stddef.h>
#include <stdint.h>

#pragma GCC visibility push(hidden)

/* The transports that share the bulk buffer. */
typedef enum mcu_bulk_owner {
    MCU_BULK_CNX = 0,   /* the concentrator link (cnx_usb) */
    MCU_BULK_KESTO = 1, /* the kesto over the MCU (kesto_usb) */
    MCU_BULK_OWNERS = 2 /* the number of owners */
} mcu_bulk_owner;

/* mcu_spi_store() on behalf of owner, whose stored records are counted. */
int mcu_spi_store_for(mcu_bulk_owner owner, const uint8_t *records, uint16_t size);
/* The records owner stored that wait in the buffer. */
unsigned int mcu_spi_queued_for(mcu_bulk_owner owner);
/* Takes the count of owner's records that failed flushes dropped since it
 * last asked (the count is then 0). */
unsigned int mcu_spi_take_lost(mcu_bulk_owner owner);
/* A record of size bytes that the buffer cannot take now is refused with
 * the line mcu_spi_store() gives for it (-1, nothing stored); 0 when it
 * would fit. */
int mcu_spi_store_refused(size_t size);
/* Empties the bulk buffer without sending anything. */
void mcu_spi_bulk_clear(void);

#pragma GCC visibility pop

#endif /* MELVO_MCU_BULK_H */
