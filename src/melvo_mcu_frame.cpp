/*
 * melvo_mcu_frame: the MCU's requests and acknowledges as bytes: a request
 * written whole, an acknowledge read and checked against what arrived, the
 * decoders of each acknowledge's payload, and the names.
 */
#include "melvo_log_print.h"
#include "melvo_mcu.h"
#include "melvo_mcu_frame.h"
#include "melvo_mcu_port.h"
#include "melvo_mcu_step.h"

#include "melvo_aux.h"

#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>

static void print_short_payload(const char *func, uint16_t got, unsigned int need)
{
    melvo_printf("ERROR: %s: ACK payload too short (got %u bytes, need %u)\n", func, (unsigned int)got, need);
}

/* ------------------------------------------------------------------ sending */

int write_req(int fd, uint8_t type, const uint8_t *payload, uint16_t size)
{
    struct timeval tm;
    _meas_time_start(&tm);

    if (size > MCU_MAX_PAYLOAD_SIZE) {
        melvo_printf("ERROR: payload size exceeds maximum transfer size (req:%u, max:%d)\n", (unsigned int)size,
               MCU_MAX_PAYLOAD_SIZE);
        return -1;
    }
    /* Refused before the header goes out: a header without its payload would
     * leave the MCU waiting for bytes that never come. */
    if (size != 0 && payload == NULL) {
        melvo_printf("ERROR: invalid payload\n");
        return -1;
    }
    if (mcu_step_before_request(fd) != 0)
        return -1;

    uint8_t header[MCU_HEADER_SIZE];
    header[0] = mcu_step_next_id();
    header[1] = (uint8_t)(size >> 8);
    header[2] = (uint8_t)(size & 0xFF);
    header[3] = type;
    mcu_step_request_sent(header[0], type);

    /* Header and payload in one write: the MCU takes the request at once. */
    struct iovec iov[2];
    iov[0].iov_base = header;
    iov[0].iov_len = sizeof header;
    iov[1].iov_base = (void *)payload;
    iov[1].iov_len = size;
    ack_wait w;
    w.armed = 0;
    size_t done = 0;
    const size_t total = sizeof header + size;
    const int ret = mcu_write_whole_v(fd, iov, size != 0 ? 2 : 1, &w, &done);
    if (ret != 0) {
        if (ret == -2)
            mcu_print_write_timeout(done, total);
        if (done > 0)
            mcu_step_keep_cut(header, payload, done, total);
        if (done < sizeof header)
            melvo_printf("ERROR: failed to write command header to com port\n");
        else
            melvo_printf("ERROR: failed to write command payload to com port\n");
        return -1;
    }

    _meas_time_stop(5, tm, "write_req");
    return 0;
}

/* ---------------------------------------------------------------- receiving */

/* Reads and drops the size payload bytes of an acknowledge that is not the
 * answer, within the same time; -1 when they do not come. */
static int drop_payload(int fd, const uint8_t *header, size_t size, ack_wait *budget, uint8_t *kept, size_t kept_len)
{
    uint8_t chunk[256];
    size_t done = 0;
    while (done < size) {
        const size_t len = (size - done < sizeof chunk) ? size - done : sizeof chunk;
        size_t got = 0;
        if (mcu_read_exact(fd, chunk, len, budget, &got, 1, 0) < 0) {
            mcu_step_ack_broken(header, 0, size - done - got);
            return -1;
        }
        if (kept != NULL && done < kept_len)
            memcpy(kept + done, chunk, (kept_len - done < len) ? kept_len - done : len);
        done += len;
    }
    return 0;
}

/*
 * Whether the acknowledge whose header was just read is not this request's
 * answer and has been passed over (1), is the answer (0), or could not be
 * passed over (-1). An ACK_PING with the MCU's identity answers no request
 * but a PING: a late copy of one is read past, as a resynchronisation reads
 * past it. On an MCU that echoes ids, an acknowledge with another id than
 * the request's is a stale or stray answer, read past too.
 */
static int passed_over(int fd, const uint8_t *header, ack_wait *budget)
{
    const uint8_t type = cmd_get_type(header);
    const uint16_t size = cmd_get_size(header);
    const uint8_t *identity = mcu_step_identity();
    if (type == ACK_PING && size == MCU_PING_PAYLOAD_SIZE && mcu_step_request_type() != REQ_PING && identity != NULL) {
        uint8_t ping[MCU_PING_PAYLOAD_SIZE];
        if (drop_payload(fd, header, size, budget, ping, sizeof ping) < 0)
            return -1;
        if (memcmp(ping, identity, sizeof ping) == 0)
            melvo_printf("WARNING: discarded a late ACK_PING from the MCU\n");
        else
            mcu_step_report_discarded(type, size);
        return 1;
    }
    if (!mcu_step_is_stray(header))
        return 0;
    if (drop_payload(fd, header, size, budget, NULL, 0) < 0)
        return -1;
    mcu_step_report_discarded(type, size);
    return 1;
}

/* On an MCU that does not echo ids, bytes that wait behind the answer (a
 * copy sent with it, another transport's answer of the same shape) mean the
 * link cannot tell which of them answered this request: neither is taken.
 * A PING's answer is the exception: it carries nothing but the MCU's
 * identity, one answer is as good as another, and a second one behind it
 * (a PING answered twice, or the answer of one sent before the port was
 * opened again) is read past by the next request's look. */
static int nothing_follows(int fd, const uint8_t *header)
{
    const int ping_answered = mcu_step_request_type() == REQ_PING && cmd_get_type(header) == ACK_PING;
    if (mcu_step_ids_echoed() >= 0 || ping_answered || !mcu_port_has_input(fd))
        return 1;
    melvo_printf("ERROR: more bytes from the MCU after its ACK: cannot tell which one answers the request\n");
    mcu_step_fall_out();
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

    for (;;) {
        /* The header may arrive in pieces: complete it. */
        size_t got = 0;
        if (mcu_read_exact(fd, header, MCU_HEADER_SIZE, &budget, &got, 1, 0) < 0) {
            /* What did arrive is the start of an acknowledge still on its way. */
            mcu_step_ack_broken(header, got, 0);
            return -1;
        }

        _meas_time_stop(5, tm, "read_ack(hdr)");
        _meas_time_start(&tm);

        const uint8_t type = cmd_get_type(header);
        if (type < ACK_PING || type > ACK_MULTIPLE_SPI) {
            melvo_printf("ERROR: received wrong ACK type (0x%02X)\n", (unsigned int)type);
            /* Not a header: its bytes may hide the start of the real one. */
            mcu_step_ack_broken(header, MCU_HEADER_SIZE, 0);
            return -1;
        }

        const int passed = passed_over(fd, header, &budget);
        if (passed < 0)
            return -1;
        if (passed > 0)
            continue;

        const uint16_t size = cmd_get_size(header);
        if (size > capacity) {
            melvo_printf("ERROR: not enough memory to store all data (%zd)\n", (ssize_t)size);
            mcu_step_ack_broken(header, 0, size);
            return -1;
        }
        if (size > 0 && mcu_read_exact(fd, payload, size, &budget, &got, 1, mcu_step_reads_at_once(fd)) < 0) {
            mcu_step_ack_broken(header, 0, size - got);
            return -1;
        }

        _meas_time_stop(5, tm, "read_ack(payload)");
        if (!nothing_follows(fd, header))
            return -1;
        return (int)size;
    }
}

/* ----------------------------------------------------------------- decoding */

static int check_ack_type(const uint8_t *header, uint8_t expected, const char *what)
{
    const uint8_t got = cmd_get_type(header);
    if (got != expected) {
        melvo_printf("ERROR: wrong ACK type for %s (expected:0x%02X, got 0x%02X)\n", what, (unsigned int)expected,
               (unsigned int)got);
        return -1;
    }
    return 0;
}

int decode_ack_ping(const uint8_t *header, const uint8_t *payload, mcu_ping_reply *reply)
{
    if (header == NULL || payload == NULL || reply == NULL) {
        melvo_printf("ERROR: invalid parameter\n");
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
        melvo_printf("ERROR: invalid parameter\n");
        return -1;
    }
    return check_ack_type(header, ACK_BOOTLOADER_MODE, "ACK_BOOTLOADER_MODE");
}

int decode_ack_get_status(const uint8_t *header, const uint8_t *payload, mcu_status_reply *status)
{
    if (header == NULL || payload == NULL || status == NULL) {
        melvo_printf("ERROR: invalid parameter\n");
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
        melvo_printf("ERROR: invalid parameter\n");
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
        melvo_printf("ERROR: invalid parameter\n");
        return -1;
    }
    return check_ack_type(header, ACK_SPI, "ACK_SPI");
}

int decode_ack_spi_bulk(const uint8_t *header, const uint8_t *payload)
{
    int status_refused = 0;
    return mcu_decode_spi_records(header, payload, &status_refused);
}

int mcu_decode_spi_records(const uint8_t *header, const uint8_t *payload, int *status_refused)
{
    *status_refused = 0;
    if (header == NULL || payload == NULL) {
        melvo_printf("ERROR: invalid parameter\n");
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
            melvo_printf("ERROR: %s: SPI request %u cut short (%zu of %d bytes)\n", "decode_ack_spi_bulk", id, size - pos,
                   SPI_ACK_RECORD_HEAD);
            return -1;
        }
        const uint8_t type = rec[1];
        if (type != SPI_RECORD_TRANSFER && type != SPI_RECORD_RMW) {
            melvo_printf("ERROR: %s: wrong type for SPI request %u (0x%02X)\n", "decode_ack_spi_bulk", id, (unsigned int)type);
            return -1;
        }
        const uint8_t status = rec[2];
        if (status != SPI_STATUS_OK) {
            melvo_printf("ERROR: %s: SPI request %u failed with %u - %s\n", "decode_ack_spi_bulk", id, (unsigned int)status,
                   spi_status_get_str(status));
            *status_refused = 1;
            return -1;
        }
        size_t len = SPI_ACK_RECORD_HEAD;
        if (type == SPI_RECORD_TRANSFER) {
            len += ((size_t)rec[3] << 8) | rec[4];
            if (len > size - pos) {
                melvo_printf("ERROR: %s: SPI request %u cut short (%zu of %zu bytes)\n", "decode_ack_spi_bulk", id, size - pos, len);
                return -1;
            }
        }
        pos += len;
    }
    return 0;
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
