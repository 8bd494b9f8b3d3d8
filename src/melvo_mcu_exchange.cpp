/*
 * melvo_mcu_exchange: the MCU's request operations, each one exchange of a
 * request and its acknowledge, and the check that an ACK_MULTIPLE_SPI
 * answers every record sent.
 */
#include "melvo_log_print.h"
#include "melvo_mcu.h"
#include "melvo_mcu_exchange.h"
#include "melvo_mcu_frame.h"
#include "melvo_mcu_port.h"
#include "melvo_mcu_step.h"

#include <string.h>

/* Bytes of a read-modify-write request record; its acknowledge has 5. */
#define SPI_RMW_REQUEST_SIZE 6

/* What the acknowledge of a record must match: its id, its type and, for a
 * transfer, its length. */
typedef struct record_shape {
    uint8_t id;
    uint8_t type;
    uint16_t len;
} record_shape;

/* The shapes of the records in size bytes, in order; rmw_len is the length
 * of a read-modify-write record (6 in a request, 5 in an acknowledge). The
 * walk stops at a record it cannot step over. Returns the number of records. */
static unsigned int record_shapes(const uint8_t *records, size_t size, size_t rmw_len, record_shape *out)
{
    unsigned int n = 0;
    size_t pos = 0;
    while (pos + SPI_ACK_RECORD_HEAD <= size) {
        const uint8_t *rec = records + pos;
        size_t len;
        uint16_t transfer_len = 0;
        if (rec[1] == SPI_RECORD_TRANSFER) {
            transfer_len = (uint16_t)(((unsigned int)rec[3] << 8) | rec[4]);
            len = SPI_ACK_RECORD_HEAD + (size_t)transfer_len;
        } else if (rec[1] == SPI_RECORD_RMW) {
            len = rmw_len;
        } else {
            break;
        }
        if (len > size - pos)
            break;
        out[n].id = rec[0];
        out[n].type = rec[1];
        out[n].len = transfer_len;
        n++;
        pos += len;
    }
    return n;
}

/* How many of the records sent the acknowledge answers in order, each with
 * the same id, type and length; the count of sent records only when it
 * answers all of them and no more (an acknowledge with more records gives
 * its own count). A transfer answered with fewer bytes than it clocked out
 * never said that the MCU sent them all. */
static unsigned int records_answered(const uint8_t *ack, size_t size, const record_shape *sent, unsigned int count)
{
    record_shape got[MCU_MAX_PAYLOAD_SIZE / SPI_ACK_RECORD_HEAD];
    const unsigned int n = record_shapes(ack, size, SPI_ACK_RECORD_HEAD, got);
    unsigned int same = 0;
    while (same < n && same < count && got[same].id == sent[same].id && got[same].type == sent[same].type &&
           got[same].len == sent[same].len)
        same++;
    if (same == count && n > count)
        return n; /* more answers than requests: none of them can be trusted */
    return same;
}

static int mcu_ping_once(int fd, mcu_ping_reply *reply)
{
    if (reply == NULL)
        return -1;

    uint8_t header[MCU_HEADER_SIZE];
    uint8_t payload[MCU_PING_PAYLOAD_SIZE];
    if (write_req(fd, REQ_PING, NULL, 0) < 0) {
        melvo_printf("ERROR: failed to write PING request\n");
        return -1;
    }
    if (read_ack(fd, header, payload, sizeof payload) < 0) {
        melvo_printf("ERROR: failed to read PING ack\n");
        return -1;
    }
    if (decode_ack_ping(header, payload, reply) < 0) {
        mcu_step_fall_out();
        melvo_printf("ERROR: invalid PING ack\n");
        return -1;
    }
    mcu_step_learn_identity(payload);
    return 0;
}

int mcu_ping(int fd, mcu_ping_reply *reply)
{
    mcu_sequence_begin();
    const int ret = mcu_ping_once(fd, reply);
    mcu_sequence_end();
    return ret;
}

static int mcu_get_status_once(int fd, mcu_status_reply *status)
{
    if (status == NULL)
        return -1;

    uint8_t header[MCU_HEADER_SIZE];
    uint8_t payload[MCU_STATUS_PAYLOAD_SIZE];
    if (write_req(fd, REQ_GET_STATUS, NULL, 0) < 0) {
        melvo_printf("ERROR: failed to write GET_STATUS request\n");
        return -1;
    }
    if (read_ack(fd, header, payload, sizeof payload) < 0) {
        melvo_printf("ERROR: failed to read GET_STATUS ack\n");
        return -1;
    }
    if (decode_ack_get_status(header, payload, status) < 0) {
        mcu_step_fall_out();
        melvo_printf("ERROR: invalid GET_STATUS ack\n");
        return -1;
    }
    return 0;
}

int mcu_get_status(int fd, mcu_status_reply *status)
{
    mcu_sequence_begin();
    const int ret = mcu_get_status_once(fd, status);
    mcu_sequence_end();
    return ret;
}

static int mcu_boot_once(int fd)
{
    uint8_t header[MCU_HEADER_SIZE];
    if (write_req(fd, REQ_BOOTLOADER_MODE, NULL, 0) < 0) {
        melvo_printf("ERROR: failed to write BOOTLOADER_MODE request\n");
        return -1;
    }
    /* No payload area: an acknowledge that carries one is refused. */
    if (read_ack(fd, header, NULL, 0) < 0) {
        melvo_printf("ERROR: failed to read BOOTLOADER_MODE ack\n");
        return -1;
    }
    if (decode_ack_bootloader_mode(header) < 0) {
        mcu_step_fall_out();
        melvo_printf("ERROR: invalid BOOTLOADER_MODE ack\n");
        return -1;
    }
    return 0;
}

int mcu_boot(int fd)
{
    mcu_sequence_begin();
    const int ret = mcu_boot_once(fd);
    mcu_sequence_end();
    return ret;
}

static int mcu_gpio_write_once(int fd, uint8_t port, uint8_t pin, uint8_t value)
{
    const uint8_t request[3] = {port, pin, value};
    uint8_t header[MCU_HEADER_SIZE];
    uint8_t payload[1];
    uint8_t gpio_status = 0;

    if (write_req(fd, REQ_WRITE_GPIO, request, sizeof request) < 0) {
        melvo_printf("ERROR: failed to write REQ_WRITE_GPIO request\n");
        return -1;
    }
    if (read_ack(fd, header, payload, sizeof payload) < 0)
        return -1;
    if (decode_ack_gpio_access(header, payload, &gpio_status) < 0) {
        mcu_step_fall_out();
        melvo_printf("ERROR: invalid REQ_WRITE_GPIO ack\n");
        return -1;
    }
    if (gpio_status != 0) {
        melvo_printf("ERROR: Failed to write GPIO (port:%u id:%u value:%u)\n", (unsigned int)port, (unsigned int)pin,
               (unsigned int)value);
        return -1;
    }
    return 0;
}

int mcu_gpio_write(int fd, uint8_t port, uint8_t pin, uint8_t value)
{
    mcu_sequence_begin();
    const int ret = mcu_gpio_write_once(fd, port, pin, value);
    mcu_sequence_end();
    return ret;
}

int mcu_spi_refuse_oversize(size_t size)
{
    if (size <= MCU_MAX_PAYLOAD_SIZE)
        return 0;
    melvo_printf("ERROR: payload size exceeds maximum transfer size (req:%zu, max:%d)\n", size, MCU_MAX_PAYLOAD_SIZE);
    melvo_printf("ERROR: failed to write REQ_MULTIPLE_SPI request\n");
    return -1;
}

static int mcu_spi_write_once(int fd, uint8_t *records, size_t size, uint8_t *header)
{
    if (records == NULL)
        return -1;

    /* Refused before a record is looked at, as the request writer refuses
     * any size above the limit: the ids kept below have room for the
     * records of one request only. */
    if (mcu_spi_refuse_oversize(size) != 0)
        return -1;
    /* The ids of the records sent, to hold the acknowledge against: it is
     * read into the same bytes. */
    record_shape sent_shapes[MCU_MAX_PAYLOAD_SIZE / SPI_ACK_RECORD_HEAD];
    const unsigned int sent = record_shapes(records, size, SPI_RMW_REQUEST_SIZE, sent_shapes);

    if (write_req(fd, REQ_MULTIPLE_SPI, records, (uint16_t)size) < 0) {
        melvo_printf("ERROR: failed to write REQ_MULTIPLE_SPI request\n");
        return -1;
    }
    /* An acknowledge is never longer than its request: read it in place. */
    if (read_ack(fd, header, records, size) < 0) {
        melvo_printf("ERROR: failed to read REQ_MULTIPLE_SPI ack\n");
        return -1;
    }
    int status_refused = 0;
    if (mcu_decode_spi_records(header, records, &status_refused) < 0) {
        /* A record that failed on the bus was answered in step; an
         * acknowledge of the wrong shape was not. */
        if (!status_refused)
            mcu_step_fall_out();
        melvo_printf("ERROR: invalid REQ_MULTIPLE_SPI ack\n");
        return -1;
    }
    /* Every record sent must be answered, in order: an acknowledge that
     * leaves one out never said that the MCU performed it. */
    const unsigned int answered = records_answered(records, cmd_get_size(header), sent_shapes, sent);
    if (answered != sent) {
        melvo_printf("ERROR: %s: ACK_MULTIPLE_SPI answers %u of %u SPI requests\n", "mcu_spi_write", answered, sent);
        mcu_step_fall_out();
        melvo_printf("ERROR: invalid REQ_MULTIPLE_SPI ack\n");
        return -1;
    }
    return 0;
}

int mcu_spi_exchange(int fd, uint8_t *records, size_t size, uint8_t *ack_header)
{
    mcu_sequence_begin();
    const int ret = mcu_spi_write_once(fd, records, size, ack_header);
    mcu_sequence_end();
    return ret;
}

int mcu_spi_write(int fd, uint8_t *records, size_t size)
{
    uint8_t header[MCU_HEADER_SIZE];
    return mcu_spi_exchange(fd, records, size, header);
}
