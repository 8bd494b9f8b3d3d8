/*
 * kesto_usb: kesto frames as transfer records on the MCU's device selector 1,
 * sent at once or stored in the MCU layer's bulk buffer.
 */
#include "melvo_log_print.h"
#include "kesto_usb.h"
#include "kesto_usb_state.h"

#include "melvo_mcu.h"
#include "melvo_mcu_bulk.h"
#include "melvo_mcu_exchange.h"
#include "melvo_mcu_step.h"

#include <stdio.h>
#include <string.h>

/* Id of the next record; counts the records stored in bulk mode. */
static uint8_t _kesto_spi_req_nb = 0;
/* 0 = single, 1 = bulk. */
static unsigned int _kesto_write_mode = 0;
/* Records this transport actually stored since the last flush. The 8-bit id
 * above wraps to 0 after 256 stores (one of them refused by the full buffer)
 * while 255 records wait; this count cannot, so a flush always sends what
 * was stored and no later single-mode record overtakes it. */
static unsigned int _kesto_spi_stored = 0;

/* Record id, type, device selector, two length bytes; then the opcode. */
#define KESTO_RECORD_HEAD 6
#define KESTO_DEVICE_SELECTOR 1

/* Builds the record in frame (room for 255 bytes); -1 with one line when the
 * payload does not fit the 8-bit record length. Returns the record's length. */
static int build_record(const char *func, uint8_t *frame, uint8_t op_code, const uint8_t *data, uint16_t size)
{
    if (size > KESTO_USB_MAX_PAYLOAD) {
        melvo_printf("ERROR: %s: payload of %u bytes does not fit one kesto frame (at most %d)\n", func,
               (unsigned int)size, KESTO_USB_MAX_PAYLOAD);
        return -1;
    }
    const unsigned int n = (unsigned int)size + 1;
    frame[0] = _kesto_spi_req_nb;
    frame[1] = SPI_RECORD_TRANSFER;
    frame[2] = KESTO_DEVICE_SELECTOR;
    frame[3] = (uint8_t)(n >> 8);
    frame[4] = (uint8_t)(n & 0xFF);
    frame[5] = op_code;
    if (size != 0)
        memcpy(frame + KESTO_RECORD_HEAD, data, size);
    return (int)size + KESTO_RECORD_HEAD;
}

int kesto_usb_w(void *com_target, uint8_t op_code, const uint8_t *data, uint16_t size)
{
    if (data == NULL || com_target == NULL)
        return -1;

    uint8_t frame[KESTO_USB_MAX_PAYLOAD + KESTO_RECORD_HEAD];
    const int len = build_record(__func__, frame, op_code, data, size);
    if (len < 0)
        return -1;
    const int fd = *(const int *)com_target;

    if (_kesto_write_mode == 1) {
        const int ret = mcu_spi_store_for(MCU_BULK_KESTO, frame, (uint16_t)len);
        _kesto_spi_req_nb = (uint8_t)(_kesto_spi_req_nb + 1);
        if (ret != 0)
            return -1;
        _kesto_spi_stored++;
        return 0;
    }
    return (mcu_spi_write(fd, frame, (size_t)len) != 0) ? -1 : 0;
}

int kesto_usb_r(void *com_target, uint8_t op_code, uint8_t *data, uint16_t size)
{
    if (data == NULL || com_target == NULL)
        return -1;

    uint8_t frame[KESTO_USB_MAX_PAYLOAD + KESTO_RECORD_HEAD];
    const int len = build_record(__func__, frame, op_code, data, size);
    if (len < 0)
        return -1;
    const int fd = *(const int *)com_target;

    if (_kesto_write_mode == 1) {
        melvo_printf("ERROR: USB READ BURST FAILURE - bulk mode is enabled\n");
        return -1;
    }
    uint8_t ack_header[MCU_HEADER_SIZE];
    if (mcu_spi_exchange(fd, frame, (size_t)len, ack_header) != 0)
        return -1;

    /* The answer is taken only from an acknowledge that holds this record
     * whole: a shorter one leaves our own request bytes in the frame, which
     * must not come back to the caller as what the kesto sent. */
    const uint16_t got = cmd_get_size(ack_header);
    const unsigned int ack_n = ((unsigned int)frame[3] << 8) | frame[4];
    if (got != (unsigned int)len || frame[1] != SPI_RECORD_TRANSFER || ack_n != (unsigned int)size + 1) {
        melvo_printf("ERROR: %s: ACK of %u bytes does not answer a kesto read of %u bytes\n", __func__, (unsigned int)got,
               (unsigned int)size);
        mcu_link_set_out_of_step(); /* the answer may have been another's */
        return -1;
    }
    if (size != 0)
        memcpy(data, frame + KESTO_RECORD_HEAD, size);
    return 0;
}

int kesto_usb_set_write_mode(unsigned int write_mode)
{
    if (write_mode > 1) {
        melvo_printf("ERROR: %s: wrong write mode\n", __func__);
        return -1;
    }
    _kesto_write_mode = write_mode;
    return 0;
}

int kesto_usb_flush(void *com_target)
{
    if (com_target == NULL)
        return -1;
    if (_kesto_write_mode != 1) {
        melvo_printf("ERROR: %s: cannot flush in single write mode\n", __func__);
        return -1;
    }

    /* Back to single mode before anything is sent, whatever follows. */
    _kesto_write_mode = 0;

    /* Our records may have gone out with the concentrator's flush: when that
     * flush failed, they never happened, and this flush says so. The id
     * alone reads 0 again after 256 stores: the stored count says whether
     * records of ours still wait. */
    const unsigned int lost = mcu_spi_take_lost(MCU_BULK_KESTO);
    const unsigned int queued = mcu_spi_queued_for(MCU_BULK_KESTO);
    if (_kesto_spi_req_nb == 0 && _kesto_spi_stored == 0 && lost == 0) {
        melvo_printf("INFO: no KESTO SPI request to flush\n");
        return 0;
    }

    int ret = 0;
    if (queued > 0 || lost == 0) {
        ret = mcu_spi_flush(*(const int *)com_target);
        if (ret != 0)
            melvo_printf("ERROR: Failed to flush kesto USB write buffer\n");
        (void)mcu_spi_take_lost(MCU_BULK_KESTO); /* our own failure, reported above */
    }
    if (lost > 0) {
        melvo_printf("ERROR: %s: %u kesto requests stored in bulk mode were lost when another flush of the bulk buffer "
               "failed\n", __func__, lost);
        ret = -1;
    }
    _kesto_spi_req_nb = 0;
    _kesto_spi_stored = 0;
    return ret;
}

void kesto_usb_write_state_reset(void)
{
    _kesto_write_mode = 0;
    _kesto_spi_req_nb = 0;
    _kesto_spi_stored = 0;
}

int kesto_usb_discard_stored(void)
{
    const unsigned int queued = mcu_spi_queued_for(MCU_BULK_KESTO);
    if (queued > 0 && mcu_spi_queued_for(MCU_BULK_CNX) > 0)
        return -1;
    /* Every record waiting is the kesto's: the buffer goes whole. Records a
     * failed flush already lost belong to that failure too. */
    const unsigned int lost = mcu_spi_take_lost(MCU_BULK_KESTO);
    if (queued > 0)
        mcu_spi_bulk_clear();
    kesto_usb_write_state_reset();
    return (int)(queued + lost);
}
