/*
 * drenn_usb: one drenn command per REQ_MULTIPLE_SPI request through the
 * board's MCU, always sent at once: the drenn's records never wait in the
 * bulk buffer, whatever write mode the concentrator link is in.
 */
#include "melvo_log_print.h"
#include "drenn_usb.h"

#include "melvo_aux.h"
#include "melvo_mcu.h"
#include "melvo_mcu_exchange.h"
#include "melvo_mcu_step.h"

#include <stdio.h>
#include <string.h>

#define DRENN_USB_RECORD_MAX (DRENN_USB_RECORD_HEAD + DRENN_USB_MAX_PARAMS)

static int too_long(const char *func, uint16_t size)
{
    if (size <= DRENN_USB_MAX_PARAMS)
        return 0;
    melvo_printf("ERROR: %s: %u parameter bytes do not fit in one command (at most %d over USB)\n", func,
           (unsigned int)size, DRENN_USB_MAX_PARAMS);
    return 1;
}

/* Builds the record, sends it and reads the acknowledge back into it. */
static int exchange(const char *func, void *com_target, uint8_t mux_target, uint8_t op_code, const uint8_t *data,
                    uint16_t size, uint8_t *record)
{
    const int fd = *(const int *)com_target;
    wait_ms(1);

    const unsigned int count = (unsigned int)size + 2;
    record[0] = 0x00; /* record id */
    record[1] = SPI_RECORD_TRANSFER;
    record[2] = 0x00; /* device selector: the concentrator's bus */
    record[3] = (uint8_t)(count >> 8);
    record[4] = (uint8_t)(count & 0xFF);
    record[5] = mux_target;
    record[6] = op_code;
    if (size > 0)
        memcpy(record + DRENN_USB_RECORD_HEAD, data, size);

    const size_t length = ((size_t)size + DRENN_USB_RECORD_HEAD) & 0xFF;
    uint8_t hdr[MCU_HEADER_SIZE];
    if (mcu_spi_exchange(fd, record, length, hdr) != 0)
        return -1;

    /* An acknowledge that holds no whole record of this transfer (an MCU
     * answering with fewer bytes than asked) would leave the request's own
     * bytes in the buffer, read as if the drenn had sent them. */
    const size_t got = cmd_get_size(hdr);
    const unsigned int moved = ((unsigned int)record[3] << 8) | record[4];
    if (got != length || record[1] != SPI_RECORD_TRANSFER || moved != count) {
        melvo_printf("ERROR: %s: MCU acknowledge holds no whole record of the command (%zu of %zu bytes)\n", func, got,
               length);
        mcu_link_set_out_of_step(); /* the answer may have been another's */
        return -1;
    }
    return 0;
}

int drenn_usb_w(void *com_target, uint8_t mux_target, uint8_t op_code, const uint8_t *data, uint16_t size)
{
    if (data == NULL || com_target == NULL)
        return -1;
    if (too_long(__func__, size))
        return -1;

    uint8_t record[DRENN_USB_RECORD_MAX];
    return exchange(__func__, com_target, mux_target, op_code, data, size, record);
}

int drenn_usb_r(void *com_target, uint8_t mux_target, uint8_t op_code, uint8_t *data, uint16_t size)
{
    if (data == NULL || com_target == NULL)
        return -1;
    if (too_long(__func__, size))
        return -1;

    uint8_t record[DRENN_USB_RECORD_MAX];
    if (exchange(__func__, com_target, mux_target, op_code, data, size, record) != 0)
        return -1;
    if (size > 0)
        memcpy(data, record + DRENN_USB_RECORD_HEAD, size);
    return 0;
}
