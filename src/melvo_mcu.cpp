/*
 * melvo_mcu: requests to the board's MCU and its acknowledges, and the one
 * process-wide bulk buffer of SPI request records.
 */
#include "melvo_mcu.h"

#include "melvo_aux.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

/* Header of the last acknowledge read by a request operation. */
static uint8_t buf_hdr[MCU_HEADER_SIZE];

static spi_req_bulk spi_bulk_buffer;

/* Bytes of an SPI acknowledge record before its received data. */
#define SPI_ACK_RECORD_HEAD 5

static void print_short_payload(const char *func, uint16_t got, unsigned int need)
{
    printf("ERROR: %s: ACK payload too short (got %u bytes, need %u)\n", func, (unsigned int)got, need);
}

/* ------------------------------------------------------------------ sending */

int write_req(int fd, uint8_t type, const uint8_t *payload, uint16_t size)
{
    struct timeval tm;
    _meas_time_start(&tm);

    if (size > MCU_MAX_PAYLOAD_SIZE) {
        printf("ERROR: payload size exceeds maximum transfer size (req:%u, max:%d)\n", (unsigned int)size,
               MCU_MAX_PAYLOAD_SIZE);
        return -1;
    }

    uint8_t header[MCU_HEADER_SIZE];
    header[0] = (uint8_t)(rand() % 255); /* 0..254: the MCU reserves 255 */
    header[1] = (uint8_t)(size >> 8);
    header[2] = (uint8_t)(size & 0xFF);
    header[3] = type;

    if (write(fd, header, sizeof header) < 0) {
        printf("ERROR: failed to write command header to com port\n");
        return -1;
    }
    if (size != 0) {
        if (payload == NULL) {
            printf("ERROR: invalid payload\n");
            return -1;
        }
        if (write(fd, payload, size) < 0) {
            printf("ERROR: failed to write command payload to com port\n");
            return -1;
        }
    }

    _meas_time_stop(5, tm, "write_req");
    return 0;
}

/* ---------------------------------------------------------------- receiving */

/*
 * The time granted to what is left of one acknowledge. The clock is read only
 * once a wait is needed: an MCU that has already answered costs no clock read.
 */
typedef struct ack_wait {
    int armed;
    struct timespec deadline;
} ack_wait;

static void arm_deadline(ack_wait *w)
{
    clock_gettime(CLOCK_MONOTONIC, &w->deadline);
    w->deadline.tv_sec += MCU_ACK_TIMEOUT_MS / 1000;
    w->deadline.tv_nsec += (long)(MCU_ACK_TIMEOUT_MS % 1000) * 1000000L;
    if (w->deadline.tv_nsec >= 1000000000L) {
        w->deadline.tv_sec += 1;
        w->deadline.tv_nsec -= 1000000000L;
    }
    w->armed = 1;
}

static int ms_left(const struct timespec *deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = ((long long)deadline->tv_sec - (long long)now.tv_sec) * 1000000000LL +
                   ((long long)deadline->tv_nsec - (long long)now.tv_nsec);
    return (ns > 0) ? (int)((ns + 999999) / 1000000) : 0;
}

/*
 * Waits until fd has input (or has hung up). A blocking tty read would wait
 * forever on a silent MCU, so the wait goes through poll: a first look costs
 * nothing when the bytes are already there; only then does the deadline start,
 * and every later wait takes no longer than what is left of it. Prints one
 * line and returns -1 on time-out or error.
 */
static int wait_input(int fd, ack_wait *w)
{
    for (;;) {
        struct pollfd pfd;
        pfd.fd = fd;
        pfd.events = POLLIN;
        pfd.revents = 0;
        const int ready = poll(&pfd, 1, w->armed ? ms_left(&w->deadline) : 0);
        if (ready > 0)
            return 0;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            printf("ERROR: failed to wait for an ACK from the MCU - %s\n", strerror(errno));
            return -1;
        }
        if (w->armed) {
            printf("ERROR: no ACK from the MCU within %d ms\n", MCU_ACK_TIMEOUT_MS);
            return -1;
        }
        arm_deadline(w);
    }
}

/* Reads exactly len bytes into buf within the time granted to the acknowledge.
 * Prints one line and returns -1 on time-out, hang-up or error. */
static int read_full(int fd, uint8_t *buf, size_t len, ack_wait *w)
{
    size_t got = 0;
    while (got < len) {
        if (wait_input(fd, w) < 0)
            return -1;
        /* Readable, or hung up: read tells which. */
        ssize_t n = read(fd, buf + got, len - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            perror("ERROR: Unable to read /dev/ttyACMx - ");
            return -1;
        }
        if (n == 0) {
            printf("ERROR: MCU serial port hung up during an ACK (%zu of %zu bytes read)\n", got, len);
            return -1;
        }
        got += (size_t)n;
    }
    return 0;
}

int read_ack(int fd, uint8_t *header, uint8_t *payload, size_t capacity)
{
    if (header == NULL)
        return -1;
    if (payload == NULL)
        capacity = 0;

    struct timeval tm;
    _meas_time_start(&tm);

    ack_wait budget;
    budget.armed = 0;

    /* The header may arrive in pieces: complete it. */
    if (read_full(fd, header, MCU_HEADER_SIZE, &budget) < 0)
        return -1;

    _meas_time_stop(5, tm, "read_ack(hdr)");
    _meas_time_start(&tm);

    const uint8_t type = cmd_get_type(header);
    if (type < ACK_PING || type > ACK_MULTIPLE_SPI) {
        printf("ERROR: received wrong ACK type (0x%02X)\n", (unsigned int)type);
        return -1;
    }

    const uint16_t size = cmd_get_size(header);
    if (size > capacity) {
        printf("ERROR: not enough memory to store all data (%zd)\n", (ssize_t)size);
        return -1;
    }
    if (size == 0) {
        _meas_time_stop(5, tm, "read_ack(payload)");
        return 0;
    }

    if (read_full(fd, payload, size, &budget) < 0)
        return -1;

    _meas_time_stop(5, tm, "read_ack(payload)");
    return (int)size;
}

/* ----------------------------------------------------------------- decoding */

static int check_ack_type(const uint8_t *header, uint8_t expected, const char *what)
{
    const uint8_t got = cmd_get_type(header);
    if (got != expected) {
        printf("ERROR: wrong ACK type for %s (expected:0x%02X, got 0x%02X)\n", what, (unsigned int)expected,
               (unsigned int)got);
        return -1;
    }
    return 0;
}

int decode_ack_ping(const uint8_t *header, const uint8_t *payload, mcu_ping_reply *reply)
{
    if (header == NULL || payload == NULL || reply == NULL) {
        printf("ERROR: invalid parameter\n");
        return -1;
    }
    if (check_ack_type(header, ACK_PING, "PING") < 0)
        return -1;
    if (cmd_get_size(header) < MCU_PING_PAYLOAD_SIZE) {
        print_short_payload(__func__, cmd_get_size(header), MCU_PING_PAYLOAD_SIZE);
        return -1;
    }

    reply->word_0 = bytes_be_to_uint32_le(payload + 0);
    reply->word_1 = bytes_be_to_uint32_le(payload + 4);
    reply->word_2 = bytes_be_to_uint32_le(payload + 8);
    memcpy(reply->version, payload + 12, 9);
    reply->version[9] = '\0';
    return 0;
}

int decode_ack_bootloader_mode(const uint8_t *header)
{
    if (header == NULL) {
        printf("ERROR: invalid parameter\n");
        return -1;
    }
    return check_ack_type(header, ACK_BOOTLOADER_MODE, "ACK_BOOTLOADER_MODE");
}

int decode_ack_get_status(const uint8_t *header, const uint8_t *payload, mcu_status_reply *status)
{
    if (header == NULL || payload == NULL || status == NULL) {
        printf("ERROR: invalid parameter\n");
        return -1;
    }
    if (check_ack_type(header, ACK_GET_STATUS, "GET_STATUS") < 0)
        return -1;
    if (cmd_get_size(header) < MCU_STATUS_PAYLOAD_SIZE) {
        print_short_payload(__func__, cmd_get_size(header), MCU_STATUS_PAYLOAD_SIZE);
        return -1;
    }

    status->sys_time = bytes_be_to_uint32_le(payload);
    const int16_t centi = (int16_t)(uint16_t)(((unsigned int)payload[4] << 8) | payload[5]);
    status->temperature = (float)((double)centi / 100.0);
    return 0;
}

int decode_ack_gpio_access(const uint8_t *header, const uint8_t *payload, uint8_t *status)
{
    if (header == NULL || payload == NULL || status == NULL) {
        printf("ERROR: invalid parameter\n");
        return -1;
    }
    if (check_ack_type(header, ACK_WRITE_GPIO, "WRITE_GPIO") < 0)
        return -1;
    if (cmd_get_size(header) < 1) {
        print_short_payload(__func__, cmd_get_size(header), 1);
        return -1;
    }

    *status = payload[0];
    return 0;
}

int decode_ack_spi_access(const uint8_t *header, const uint8_t *payload)
{
    if (header == NULL || payload == NULL) {
        printf("ERROR: invalid parameter\n");
        return -1;
    }
    return check_ack_type(header, ACK_SPI, "ACK_SPI");
}

int decode_ack_spi_bulk(const uint8_t *header, const uint8_t *payload)
{
    if (header == NULL || payload == NULL) {
        printf("ERROR: invalid parameter\n");
        return -1;
    }
    if (check_ack_type(header, ACK_MULTIPLE_SPI, "ACK_MULTIPLE_SPI") < 0)
        return -1;

    const size_t size = cmd_get_size(header);
    size_t pos = 0;
    while (pos < size) {
        const uint8_t *rec = payload + pos;
        const unsigned int id = rec[0];
        /* Only bytes that arrived are looked at: a record cut short by the
         * end of the acknowledge is refused. */
        if (size - pos < SPI_ACK_RECORD_HEAD) {
            printf("ERROR: %s: SPI request %u cut short (%zu of %d bytes)\n", __func__, id, size - pos,
                   SPI_ACK_RECORD_HEAD);
            return -1;
        }
        const uint8_t type = rec[1];
        if (type != SPI_RECORD_TRANSFER && type != SPI_RECORD_RMW) {
            printf("ERROR: %s: wrong type for SPI request %u (0x%02X)\n", __func__, id, (unsigned int)type);
            return -1;
        }
        const uint8_t status = rec[2];
        if (status != SPI_STATUS_OK) {
            printf("ERROR: %s: SPI request %u failed with %u - %s\n", __func__, id, (unsigned int)status,
                   spi_status_get_str(status));
            return -1;
        }
        size_t len = SPI_ACK_RECORD_HEAD;
        if (type == SPI_RECORD_TRANSFER) {
            len += ((size_t)rec[3] << 8) | rec[4];
            if (len > size - pos) {
                printf("ERROR: %s: SPI request %u cut short (%zu of %zu bytes)\n", __func__, id, size - pos, len);
                return -1;
            }
        }
        pos += len;
    }
    return 0;
}

/* ---------------------------------------------------------------- exchanges */

int mcu_ping(int fd, mcu_ping_reply *reply)
{
    if (reply == NULL)
        return -1;

    uint8_t payload[MCU_PING_PAYLOAD_SIZE];
    if (write_req(fd, REQ_PING, NULL, 0) < 0) {
        printf("ERROR: failed to write PING request\n");
        return -1;
    }
    if (read_ack(fd, buf_hdr, payload, sizeof payload) < 0) {
        printf("ERROR: failed to read PING ack\n");
        return -1;
    }
    if (decode_ack_ping(buf_hdr, payload, reply) < 0) {
        printf("ERROR: invalid PING ack\n");
        return -1;
    }
    return 0;
}

int mcu_get_status(int fd, mcu_status_reply *status)
{
    if (status == NULL)
        return -1;

    uint8_t payload[MCU_STATUS_PAYLOAD_SIZE];
    if (write_req(fd, REQ_GET_STATUS, NULL, 0) < 0) {
        printf("ERROR: failed to write GET_STATUS request\n");
        return -1;
    }
    if (read_ack(fd, buf_hdr, payload, sizeof payload) < 0) {
        printf("ERROR: failed to read GET_STATUS ack\n");
        return -1;
    }
    if (decode_ack_get_status(buf_hdr, payload, status) < 0) {
        printf("ERROR: invalid GET_STATUS ack\n");
        return -1;
    }
    return 0;
}

int mcu_boot(int fd)
{
    if (write_req(fd, REQ_BOOTLOADER_MODE, NULL, 0) < 0) {
        printf("ERROR: failed to write BOOTLOADER_MODE request\n");
        return -1;
    }
    /* No payload area: an acknowledge that carries one is refused. */
    if (read_ack(fd, buf_hdr, NULL, 0) < 0) {
        printf("ERROR: failed to read BOOTLOADER_MODE ack\n");
        return -1;
    }
    if (decode_ack_bootloader_mode(buf_hdr) < 0) {
        printf("ERROR: invalid BOOTLOADER_MODE ack\n");
        return -1;
    }
    return 0;
}

int mcu_gpio_write(int fd, uint8_t port, uint8_t pin, uint8_t value)
{
    const uint8_t request[3] = {port, pin, value};
    uint8_t payload[1];
    uint8_t gpio_status = 0;

    if (write_req(fd, REQ_WRITE_GPIO, request, sizeof request) < 0) {
        printf("ERROR: failed to write REQ_WRITE_GPIO request\n");
        return -1;
    }
    if (read_ack(fd, buf_hdr, payload, sizeof payload) < 0)
        return -1;
    if (decode_ack_gpio_access(buf_hdr, payload, &gpio_status) < 0) {
        printf("ERROR: invalid REQ_WRITE_GPIO ack\n");
        return -1;
    }
    if (gpio_status != 0) {
        printf("ERROR: Failed to write GPIO (port:%u id:%u value:%u)\n", (unsigned int)port, (unsigned int)pin,
               (unsigned int)value);
        return -1;
    }
    return 0;
}

int mcu_spi_write(int fd, uint8_t *records, size_t size)
{
    if (records == NULL)
        return -1;

    if (size > UINT16_MAX) {
        /* The header cannot even carry the size: refuse it as the request
         * writer refuses any size above the limit. */
        printf("ERROR: payload size exceeds maximum transfer size (req:%zu, max:%d)\n", size, MCU_MAX_PAYLOAD_SIZE);
        printf("ERROR: failed to write REQ_MULTIPLE_SPI request\n");
        return -1;
    }
    if (write_req(fd, REQ_MULTIPLE_SPI, records, (uint16_t)size) < 0) {
        printf("ERROR: failed to write REQ_MULTIPLE_SPI request\n");
        return -1;
    }
    /* An acknowledge is never longer than its request: read it in place. */
    if (read_ack(fd, buf_hdr, records, size) < 0) {
        printf("ERROR: failed to read REQ_MULTIPLE_SPI ack\n");
        return -1;
    }
    if (decode_ack_spi_bulk(buf_hdr, records) < 0) {
        printf("ERROR: invalid REQ_MULTIPLE_SPI ack\n");
        return -1;
    }
    return 0;
}

const uint8_t *mcu_ack_header(void)
{
    return buf_hdr;
}

/* -------------------------------------------------------------- bulk buffer */

int spi_req_bulk_insert(spi_req_bulk *bulk, const uint8_t *records, uint16_t size)
{
    if (bulk == NULL || records == NULL)
        return -1;

    if (bulk->count >= SPI_BULK_MAX_RECORDS) {
        printf("ERROR: cannot insert a new SPI request in bulk buffer - too many requests\n");
        return -1;
    }
    if ((size_t)bulk->used + size > SPI_BULK_BUFFER_SIZE) {
        printf("ERROR: cannot insert a new SPI request in bulk buffer - buffer full\n");
        return -1;
    }

    memcpy(bulk->bytes + bulk->used, records, size);
    bulk->used = (uint16_t)(bulk->used + size);
    bulk->count = (uint8_t)(bulk->count + 1);
    return 0;
}

int mcu_spi_store(const uint8_t *records, uint16_t size)
{
    if (records == NULL)
        return -1;
    return spi_req_bulk_insert(&spi_bulk_buffer, records, size);
}

int mcu_spi_flush(int fd)
{
    const int ret = mcu_spi_write(fd, spi_bulk_buffer.bytes, spi_bulk_buffer.used);

    /* Empty the buffer whatever the outcome: after a failed exchange part of
     * it may hold acknowledge bytes, which must never go out as requests. */
    spi_bulk_buffer.used = 0;
    spi_bulk_buffer.count = 0;

    if (ret < 0) {
        printf("ERROR: %s: failed to write SPI requests to MCU\n", __func__);
        return -1;
    }
    return 0;
}

const spi_req_bulk *mcu_spi_bulk_buffer(void)
{
    return &spi_bulk_buffer;
}

/* -------------------------------------------------------- names and headers */

const char *cmd_get_str(uint8_t type)
{
    switch (type) {
    case REQ_PING:
        return "REQ_PING";
    case REQ_GET_STATUS:
        return "REQ_GET_STATUS";
    case REQ_BOOTLOADER_MODE:
        return "REQ_BOOTLOADER_MODE";
    case REQ_RESET:
        return "REQ_RESET";
    case REQ_WRITE_GPIO:
        return "REQ_WRITE_GPIO";
    case REQ_SPI:
        return "REQ_SPI";
    case REQ_MULTIPLE_SPI:
        return "REQ_MULTIPLE_SPI";
    default:
        return "UNKNOWN";
    }
}

uint8_t cmd_get_id(const uint8_t *header)
{
    return header[0];
}

uint16_t cmd_get_size(const uint8_t *header)
{
    return (uint16_t)(((unsigned int)header[1] << 8) | header[2]);
}

uint8_t cmd_get_type(const uint8_t *header)
{
    return header[3];
}

const char *spi_status_get_str(uint8_t status)
{
    switch (status) {
    case SPI_STATUS_OK:
        return "SPI_STATUS_OK";
    case SPI_STATUS_FAIL:
        return "SPI_STATUS_FAIL";
    case SPI_STATUS_WRONG_PARAM:
        return "SPI_STATUS_WRONG_PARAM";
    case SPI_STATUS_TIMEOUT:
        return "SPI_STATUS_TIMEOUT";
    default:
        return "SPI_STATUS_UNKNOWN";
    }
}

uint32_t bytes_be_to_uint32_le(const uint8_t *bytes)
{
    if (bytes == NULL)
        return 0;
    return ((uint32_t)bytes[0] << 24) | ((uint32_t)bytes[1] << 16) | ((uint32_t)bytes[2] << 8) | (uint32_t)bytes[3];
}

int32_t bytes_be_to_int32_le(const uint8_t *bytes)
{
    return (int32_t)bytes_be_to_uint32_le(bytes);
}
