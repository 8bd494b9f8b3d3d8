/*
 * olvex_spi: one olvex register per 3-byte SPI_IOC_MESSAGE(1) transfer on
 * the concentrator's spidev device. Unlike the command radios, the olvex
 * takes its registers back to back: no pause before a transfer.
 */
#include "olvex_spi.h"

#include <linux/spi/spidev.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

int olvex_spi_r(void *com_target, uint8_t mux_target, uint8_t address, uint8_t *data)
{
    if (com_target == NULL || data == NULL)
        return -1;

    uint8_t tx[OLVEX_SPI_FRAME_SIZE] = {mux_target, (uint8_t)(address & 0x7F), 0x00};
    uint8_t rx[OLVEX_SPI_FRAME_SIZE] = {0, 0, 0};
    const int fd = *(const int *)com_target;

    /* Speed and word size 0: the device's own settings apply. */
    struct spi_ioc_transfer k;
    memset(&k, 0, sizeof k);
    k.tx_buf = (unsigned long)tx;
    k.rx_buf = (unsigned long)rx;
    k.len = OLVEX_SPI_FRAME_SIZE;

    if (ioctl(fd, SPI_IOC_MESSAGE(1), &k) != OLVEX_SPI_FRAME_SIZE)
        return -1;
    *data = rx[2];
    return 0;
}

int olvex_spi_w(void *com_target, uint8_t mux_target, uint8_t address, uint8_t data)
{
    if (com_target == NULL)
        return -1;

    uint8_t tx[OLVEX_SPI_FRAME_SIZE] = {mux_target, (uint8_t)(0x80 | (address & 0x7F)), data};
    const int fd = *(const int *)com_target;

    struct spi_ioc_transfer k;
    memset(&k, 0, sizeof k);
    k.tx_buf = (unsigned long)tx;
    k.rx_buf = 0;
    k.len = OLVEX_SPI_FRAME_SIZE;
    k.speed_hz = OLVEX_SPI_SPEED_HZ;
    k.bits_per_word = 8;

    return (ioctl(fd, SPI_IOC_MESSAGE(1), &k) == OLVEX_SPI_FRAME_SIZE) ? 0 : -1;
}
