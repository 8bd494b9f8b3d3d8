/*
 * melvo_mcu_exchange: what the transports in src/ use of the MCU's request
 * operations beyond the public header.
 */
#ifndef MELVO_MCU_EXCHANGE_H
#define MELVO_MCU_EXCHANGE_H

#include <stddef.h>
#include <stdint.h>

#pragma GCC visibility push(hidden)

/* mcu_spi_write, handing back the acknowledge's header (MCU_HEADER_SIZE
 * bytes; its payload size tells how many bytes of records the MCU filled). */
int mcu_spi_exchange(int fd, uint8_t *records, size_t size, uint8_t *ack_header);
/* A request of size bytes of records that no exchange can carry is refused
 * with mcu_spi_write's lines (-1); 0 when it fits. */
int mcu_spi_refuse_oversize(size_t size);

#pragma GCC visibility pop

#endif /* MELVO_MCU_EXCHANGE_H */
