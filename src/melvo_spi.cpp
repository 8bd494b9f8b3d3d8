/*
 * melvo_spi: the concentrator's registers over a Linux spidev device, and the
 * opener of spidev devices for the radios. Frames are laid out as in
 * melvo_spi.h; each one is a single full-duplex SPI_IOC_MESSAGE(1) transfer.
 */
#include "melvo_log_print.h"
#include "melvo_spi.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* Mux target and two address bytes; a read clocks one dummy byte more. */
#define SPI_FRAME_HEAD 3
#define SPI_READ_HEAD 4

/* One transfer of len bytes; rx may be null for a write. Done only when the
 * driver reports the whole frame clocked. Speed and word size stay at the
 * device's setting, made at open. */
static int spi_transfer(int fd, const uint8_t *tx, uint8_t *rx, size_t len)
{
    struct spi_ioc_transfer k;
    memset(&k, 0, sizeof k);
    k.tx_buf = (unsigned long)tx;
    k.rx_buf = (unsigned long)rx;
    k.len = (uint32_t)len;

    const int ret = ioctl(fd, SPI_IOC_MESSAGE(1), &k);
    return (ret == (int)len) ? 0 : -1;
}

int cnx_spi_open(const char *device_path, void **com_target_out)
{
    if (device_path == NULL || com_target_out == NULL)
        return -1;

    int *cell = (int *)malloc(sizeof *cell);
    if (cell == NULL) {
        melvo_printf("ERROR: %s: out of memory\n", __func__);
        return -1;
    }

    const int fd = open(device_path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        melvo_printf("ERROR: failed to open SPI device %s - %s\n", device_path, strerror(errno));
        free(cell);
        return -1;
    }

    /* One user per device, as for the MCU's port: a second program on the
     * same bus would retune the radio under the first one's feet. The lock
     * goes with the descriptor. */
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            melvo_printf("ERROR: SPI device %s is in use by another process\n", device_path);
        else
            melvo_printf("ERROR: failed to lock SPI device %s - %s\n", device_path, strerror(errno));
        close(fd);
        free(cell);
        return -1;
    }

    uint8_t mode = SPI_MODE_0;
    uint8_t bits = 8;
    uint32_t speed = CNX_SPI_SPEED_HZ;
    const char *failed = NULL;
    if (ioctl(fd, SPI_IOC_WR_MODE, &mode) < 0)
        failed = "mode";
    else if (ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0)
        failed = "bits per word";
    else if (ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0)
        failed = "max speed";
    if (failed != NULL) {
        melvo_printf("ERROR: failed to set SPI %s on %s - %s\n", failed, device_path, strerror(errno));
        close(fd);
        free(cell);
        return -1;
    }

    *cell = fd;
    *com_target_out = cell;
    return 0;
}

int cnx_spi_close(void *com_target)
{
    if (com_target == NULL)
        return -1;

    int *cell = (int *)com_target;
    /* A handle whose close failed before holds no descriptor any more: now
     * it is released for good. */
    if (*cell < 0) {
        free(cell);
        return 0;
    }
    if (close(*cell) != 0) {
        /* The kesto's link keeps its handle when the close fails, so the cell
         * must stay valid. Linux has given the descriptor up all the same;
         * -1 keeps a later transfer or close from reaching a file that
         * reused its number. */
        melvo_printf("ERROR: failed to close SPI device - %s\n", strerror(errno));
        *cell = -1;
        return -1;
    }
    free(cell);
    return 0;
}

int cnx_spi_wb(void *com_target, uint8_t mux_target, uint16_t address, const uint8_t *data, uint16_t size)
{
    if (com_target == NULL || data == NULL)
        return -1;

    const int fd = *(const int *)com_target;
    uint8_t frame[SPI_FRAME_HEAD + CNX_SPI_CHUNK_SIZE];
    for (size_t done = 0; done < size;) {
        size_t n = size - done;
        if (n > CNX_SPI_CHUNK_SIZE)
            n = CNX_SPI_CHUNK_SIZE;
        const uint16_t at = (uint16_t)(address + done);
        frame[0] = mux_target;
        frame[1] = (uint8_t)(((at >> 8) & 0x7F) | 0x80); /* write */
        frame[2] = (uint8_t)(at & 0xFF);
        memcpy(frame + SPI_FRAME_HEAD, data + done, n);
        if (spi_transfer(fd, frame, NULL, SPI_FRAME_HEAD + n) != 0) {
            melvo_printf("ERROR: %s: SPI write of %zu bytes at 0x%04X failed\n", __func__, n, (unsigned int)at);
            return -1;
        }
        done += n;
    }
    return 0;
}

int cnx_spi_w(void *com_target, uint8_t mux_target, uint16_t address, uint8_t data)
{
    return cnx_spi_wb(com_target, mux_target, address, &data, 1);
}

int cnx_spi_rb(void *com_target, uint8_t mux_target, uint16_t address, uint8_t *data, uint16_t size)
{
    if (com_target == NULL || data == NULL)
        return -1;

    const int fd = *(const int *)com_target;
    uint8_t tx[SPI_READ_HEAD + CNX_SPI_CHUNK_SIZE];
    uint8_t rx[SPI_READ_HEAD + CNX_SPI_CHUNK_SIZE];
    for (size_t done = 0; done < size;) {
        size_t n = size - done;
        if (n > CNX_SPI_CHUNK_SIZE)
            n = CNX_SPI_CHUNK_SIZE;
        const uint16_t at = (uint16_t)(address + done);
        memset(tx, 0, SPI_READ_HEAD + n);
        tx[0] = mux_target;
        tx[1] = (uint8_t)((at >> 8) & 0x7F); /* read */
        tx[2] = (uint8_t)(at & 0xFF);
        /* tx[3]: dummy byte while the register address settles */
        if (spi_transfer(fd, tx, rx, SPI_READ_HEAD + n) != 0) {
            melvo_printf("ERROR: %s: SPI read of %zu bytes at 0x%04X failed\n", __func__, n, (unsigned int)at);
            return -1;
        }
        memcpy(data + done, rx + SPI_READ_HEAD, n);
        done += n;
    }
    return 0;
}

int cnx_spi_r(void *com_target, uint8_t mux_target, uint16_t address, uint8_t *data)
{
    return cnx_spi_rb(com_target, mux_target, address, data, 1);
}

int cnx_spi_rmw(void *com_target, uint8_t mux_target, uint16_t address, uint8_t bit_offset, uint8_t bit_count,
                uint8_t data)
{
    if (com_target == NULL)
        return -1;

    /* The same field as the MCU's read-modify-write record: low 8 bits of
     * ((1 << bit_count) - 1) << bit_offset and of data << bit_offset. */
    const unsigned int field = (bit_count >= 8) ? 0xFFU : ((1U << bit_count) - 1U);
    const uint8_t mask = (bit_offset >= 8) ? 0 : (uint8_t)((field << bit_offset) & 0xFFU);
    const uint8_t bits = (bit_offset >= 8) ? 0 : (uint8_t)(((unsigned int)data << bit_offset) & 0xFFU);

    uint8_t value = 0;
    if (cnx_spi_rb(com_target, mux_target, address, &value, 1) != 0)
        return -1;
    value = (uint8_t)((value & (uint8_t)~mask) | (bits & mask));
    return cnx_spi_wb(com_target, mux_target, address, &value, 1);
}

size_t cnx_spi_chunk_size(void)
{
    return CNX_SPI_CHUNK_SIZE;
}
