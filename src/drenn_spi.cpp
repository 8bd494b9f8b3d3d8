/*
 * drenn_spi: one drenn command per SPI_IOC_MESSAGE(1) transfer on the
 * concentrator's spidev device, after a 1 ms pause that gives the radio time
 * to finish the previous command.
 */
#include "melvo_log_print.h"
#include "drenn_spi.h"

#include "melvo_aux.h"

#include <linux/spi/spidev.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

#define DRENN_SPI_FRAME_MAX (DRENN_SPI_MAX_PARAMS + 2)

/* The frame length is carried in 8 bits; a longer command would go out cut
 * short, so it is refused before the bus is touched. */
static int too_long(const char *func, uint16_t size)
{
    if (size <= DRENN_SPI_MAX_PARAMS)
        return 0;
    melvo_printf("ERROR: %s: %u parameter bytes do not fit in one command (at most %d over SPI)\n", func,
           (unsigned int)size, DRENN_SPI_MAX_PARAMS);
    return 1;
}

static size_t build_frame(uint8_t *frame, uint8_t mux_target, uint8_t op_code, const uint8_t *data, uint16_t size)
{
    frame[0] = mux_target;
    frame[1] = op_code;
    if (size > 0)
        memcpy(frame + 2, data, size);
    return (size_t)size + 2;
}

int drenn_spi_w(void *com_target, uint8_t mux_target, uint8_t op_code, const uint8_t *data, uint16_t size)
{
    wait_ms(1);
    if (data == NULL || com_target == NULL)
        return -1;
    if (too_long(__func__, size))
        return -1;

    uint8_t frame[DRENN_SPI_FRAME_MAX];
    const size_t len = build_frame(frame, mux_target, op_code, data, size);
    const int fd = *(const int *)com_target;

    struct spi_ioc_transfer k;
    memset(&k, 0, sizeof k);
    k.tx_buf = (unsigned long)frame;
    k.rx_buf = 0;
    k.len = (uint32_t)(len & 0xFF);
    k.speed_hz = DRENN_SPI_SPEED_HZ;
    k.bits_per_word = 8;

    const int ret = ioctl(fd, SPI_IOC_MESSAGE(1), &k);
    return (ret == (int)k.len) ? 0 : -1;
}

int drenn_spi_r(void *com_target, uint8_t mux_target, uint8_t op_code, uint8_t *data, uint16_t size)
{
    wait_ms(1);
    if (data == NULL || com_target == NULL)
        return -1;
    if (too_long(__func__, size))
        return -1;

    uint8_t frame[DRENN_SPI_FRAME_MAX];
    uint8_t rx[DRENN_SPI_FRAME_MAX];
    const size_t len = build_frame(frame, mux_target, op_code, data, size);
    memset(rx, 0, len);
    const int fd = *(const int *)com_target;

    /* Speed and word size 0: the device's own settings apply. */
    struct spi_ioc_transfer k;
    memset(&k, 0, sizeof k);
    k.tx_buf = (unsigned long)frame;
    k.rx_buf = (unsigned long)rx;
    k.len = (uint32_t)(len & 0xFF);

    const int ret = ioctl(fd, SPI_IOC_MESSAGE(1), &k);
    if (ret != (int)k.len)
        return -1;
    /* What came back during the mux target and the opcode is not the drenn's. */
    if (size > 0)
        memcpy(data, rx + 2, size);
    return 0;
}
