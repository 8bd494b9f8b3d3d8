/*
 * kesto_spi: kesto frames over the kesto's own spidev device, one
 * SPI_IOC_MESSAGE(1) transfer each: op_code then the size bytes of data.
 * A write clocks at 2 MHz, 8 bits per word, and receives nothing; a read
 * leaves speed and word size to the device's setting (made at open) and
 * returns the bytes received after the opcode. Each transfer is preceded by
 * a 1 ms sleep, which the chip needs between commands.
 */
#ifndef KESTO_SPI_H
#define KESTO_SPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The transfer's length travels in 8 bits: size + 1 must stay below 256. */
#define KESTO_SPI_MAX_PAYLOAD 254
#define KESTO_SPI_SPEED_HZ 2000000

int kesto_spi_w(void *com_target, uint8_t op_code, const uint8_t *data, uint16_t size);
int kesto_spi_r(void *com_target, uint8_t op_code, uint8_t *data, uint16_t size);

#ifdef __cplusplus
}
#endif

#endif /* KESTO_SPI_H */
