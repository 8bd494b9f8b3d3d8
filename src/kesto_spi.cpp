/*
 * kesto_spi: kesto frames over its own spidev device, one full-duplex
 * SPI_IOC_MESSAGE(1) transfer per frame, each after a 1 ms pause.
 */
#include "melvo_log_print.h"
#include "kesto_spi.h"

#include "melvo_aux.h"

#include <linux/spi/spidev.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

#define KESTO_FRAME_MAX (KESTO_SPI_MAX_PAYLOAD + 1)

/* Builds op_code and data into frame; -1 with one line when the payload does
 * not fit the 8-bit transfer length. Returns the frame's length. */
static int build_frame(const char *func, uint8_t *frame, uint8_t op_code, const uint8_t *data, uint16_t size)
{
    if (size > KESTO_SPI_MAX_PAYLOAD) {
        melvo_printf("ERROR: %s: payload of %u bytes does not fit one kesto frame (at most %d)\n", func,
               (unsigned int)size, KESTO_SPI_MAX_PAYLOAD);
        return -1;
    }
    frame[0] = op_code;
    if (size != 0)
        memcpy(frame + 1, data, size);
    return (int)size + 1;
}

int kesto_spi_w(void *com_target, uint8_t op_code, const uint8_t *data, uint16_t size)
{
    /* The chip needs the pause between commands, whatever the arguments. */
    wait_ms(1);
    if (data == NULL || com_target == NULL)
        return -1;

    uint8_t frame[KESTO_FRAME_MAX];
    const int len = build_frame(__func__, frame, op_code, data, size);
    if (len < 0)
        return -1;
    const int fd = *(const int *)com_target;

    struct spi_ioc_transfer k;
    memset(&k, 0, sizeof k);
    k.tx_buf = (unsigned long)frame;
    k.rx_buf = 0;
    k.len = (uint32_t)(len % 256);
    k.speed_hz = KESTO_SPI_SPEED_HZ;
    k.bits_per_word = 8;

    const int ret = ioctl(fd, SPI_IOC_MESSAGE(1), &k);
    return (ret == (int)k.len) ? 0 : -1;
}

int kesto_spi_r(void *com_target, uint8_t op_code, uint8_t *data, uint16_t size)
{
    wait_ms(1);
    if (data == NULL || com_target == NULL)
        return -1;

    uint8_t frame[KESTO_FRAME_MAX];
    uint8_t rx[KESTO_FRAME_MAX];
    const int len = build_frame(__func__, frame, op_code, data, size);
    if (len < 0)
        return -1;
    const int fd = *(const int *)com_target;

    struct spi_ioc_transfer k;
    memset(&k, 0, sizeof k);
    k.tx_buf = (unsigned long)frame;
    k.rx_buf = (unsigned long)rx;
    k.len = (uint32_t)(len % 256);
    /* speed_hz and bits_per_word stay 0: the device's own setting */

    const int ret = ioctl(fd, SPI_IOC_MESSAGE(1), &k);
    if (ret != (int)k.len)
        return -1;
    if (size != 0)
        memcpy(data, rx + 1, size);
    return 0;
}
