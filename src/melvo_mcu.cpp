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

/* ------------------------------------------------------------------ timing */

/*
 * The time granted to one half of an exchange. The clock is read only once a
 * wait is needed: an MCU that has already answered, or a port that takes the
 * request at once, costs no clock read.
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
 * Waits until fd can be read (POLLIN, or a hang-up) or written (POLLOUT).
 * The first look costs nothing when the port is ready; only then does the
 * deadline start, and every later wait takes no longer than what is left of
 * it. Returns 0 when ready, -1 on error (errno set), -2 on time-out.
 */
static int wait_port(int fd, short events, ack_wait *w)
{
    for (;;) {
        struct pollfd pfd;
        pfd.fd = fd;
        pfd.events = events;
        pfd.revents = 0;
        const int ready = poll(&pfd, 1, w->armed ? ms_left(&w->deadline) : 0);
        if (ready > 0)
            return 0;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (w->armed)
            return -2;
        arm_deadline(w);
    }
}

/* ------------------------------------------------------------ link in step */

/*
 * After an exchange that failed part-way, the port may still carry bytes of
 * that exchange: an acknowledge that comes late, the rest of one that stopped,
 * a payload that was refused unread. None of them may be taken as the answer
 * to a later request. The link is then out of step, and before its next
 * request it resynchronises: it sends a PING and reads the port until that
 * PING's answer comes (see resync_scan), discarding everything before it,
 * each discarded acknowledge reported once. The MCU answers in order, so nothing that
 * was sent before the PING is answered after it. The acknowledge's id is not
 * used: the board does not promise to echo it.
 *
 * A link that never faulted pays one test of a flag per request.
 */
typedef struct link_step {
    int out_of_step;
    uint8_t partial[MCU_HEADER_SIZE]; /* header bytes of the broken acknowledge already read */
    size_t partial_len;
    size_t payload_due;               /* its payload bytes still to come */
    unsigned int pings_due;           /* resynchronising PINGs not yet answered */
    int identity_known;               /* the MCU's ACK_PING payload, once seen */
    uint8_t identity[MCU_PING_PAYLOAD_SIZE];
} link_step;

static link_step step;

static void fall_out_of_step(void)
{
    step.out_of_step = 1;
}

/* An acknowledge failed while it was read: what arrived of its header, and
 * how much of its payload is still to come, tell the next resynchronisation
 * where the port stands. */
static void ack_broken(const uint8_t *header, size_t header_got, size_t payload_due)
{
    memcpy(step.partial, header, header_got);
    step.partial_len = header_got;
    step.payload_due = payload_due;
    fall_out_of_step();
}

void mcu_link_reset(void)
{
    memset(&step, 0, sizeof step);
}

int mcu_link_out_of_step(void)
{
    return step.out_of_step;
}

/*
 * Reads exactly len bytes within the time granted. Returns 0, or -1 on error
 * or hang-up and -2 on time-out, with *got bytes read. Prints its line only
 * when report is set.
 */
static int read_exact(int fd, uint8_t *buf, size_t len, ack_wait *w, size_t *got, int report)
{
    *got = 0;
    while (*got < len) {
        const int ready = wait_port(fd, POLLIN, w);
        if (ready == -2) {
            if (report)
                printf("ERROR: no ACK from the MCU within %d ms\n", MCU_ACK_TIMEOUT_MS);
            return -2;
        }
        if (ready < 0) {
            if (report)
                printf("ERROR: failed to wait for an ACK from the MCU - %s\n", strerror(errno));
            return -1;
        }
        /* Readable, or hung up: read tells which. */
        ssize_t n = read(fd, buf + *got, len - *got);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            if (report)
                perror("ERROR: Unable to read /dev/ttyACMx - ");
            return -1;
        }
        if (n == 0) {
            if (report)
                printf("ERROR: MCU serial port hung up during an ACK (%zu of %zu bytes read)\n", *got, len);
            return -1;
        }
        *got += (size_t)n;
    }
    return 0;
}

/*
 * Writes len bytes whole: a short write goes on where it stopped, EINTR
 * repeats it, and a port that takes no more bytes is waited for within the
 * time granted. Returns 0, -1 on error (errno set) or -2 on time-out, with
 * *done bytes written. On a blocking descriptor the kernel may still hold a
 * write until the port takes it all; the link opens its port non-blocking.
 */
static int write_whole(int fd, const uint8_t *bytes, size_t len, ack_wait *w, size_t *done)
{
    *done = 0;
    while (*done < len) {
        const ssize_t n = write(fd, bytes + *done, len - *done);
        if (n > 0) {
            *done += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        const int ready = wait_port(fd, POLLOUT, w);
        if (ready != 0)
            return ready;
    }
    return 0;
}

static void print_write_timeout(size_t done, size_t len)
{
    printf("ERROR: MCU serial port took no more bytes within %d ms (%zu of %zu bytes written)\n", MCU_ACK_TIMEOUT_MS,
           done, len);
}

/*
 * The reading side of a resynchronisation. Two things watch each byte:
 *
 * - the PING matcher, which alone decides when the link is back in step: it
 *   looks for an ACK_PING header followed by the MCU's identity (once known;
 *   until then any 21 bytes), wherever it begins, so that a broken
 *   acknowledge whose rest never comes cannot hide the answer;
 * - the parser, which follows the acknowledges as they come (the rest of the
 *   broken one first) only to report each discarded one once. It sees each
 *   byte as it leaves the matcher's window, so the bytes of the PING answer
 *   itself are never taken for anything else.
 */
typedef struct resync_scan {
    uint8_t window[MCU_HEADER_SIZE + MCU_PING_PAYLOAD_SIZE];
    size_t window_len;
    uint8_t header[MCU_HEADER_SIZE];
    size_t header_len;
    size_t skip;        /* payload bytes of the acknowledge being passed over */
    size_t rest_len;    /* bytes of the broken acknowledge passed over so far */
    int skipping_rest;
    unsigned int stray; /* bytes that began no acknowledge */
    unsigned int pings_seen;
} resync_scan;

static int ping_answer_in_window(const resync_scan *sc)
{
    const uint8_t *w = sc->window;
    if (sc->window_len < sizeof sc->window)
        return 0;
    if (w[1] != 0 || w[2] != MCU_PING_PAYLOAD_SIZE || w[3] != ACK_PING)
        return 0;
    return !step.identity_known || memcmp(w + MCU_HEADER_SIZE, step.identity, MCU_PING_PAYLOAD_SIZE) == 0;
}

static void report_rest(resync_scan *sc)
{
    if (sc->skipping_rest && sc->rest_len > 0)
        printf("WARNING: discarded the rest of an unfinished ACK from the MCU (%zu bytes)\n", sc->rest_len);
    sc->skipping_rest = 0;
}

static void parse_byte(resync_scan *sc, uint8_t b)
{
    if (sc->skip > 0) {
        sc->skip--;
        if (sc->skipping_rest) {
            sc->rest_len++;
            if (sc->skip == 0)
                report_rest(sc);
        }
        return;
    }
    sc->header[sc->header_len++] = b;
    if (sc->header_len < MCU_HEADER_SIZE)
        return;
    const uint8_t type = sc->header[3];
    const uint16_t size = cmd_get_size(sc->header);
    if (type < ACK_PING || type > ACK_MULTIPLE_SPI || size > MCU_MAX_PAYLOAD_SIZE) {
        memmove(sc->header, sc->header + 1, MCU_HEADER_SIZE - 1);
        sc->header_len = MCU_HEADER_SIZE - 1;
        sc->stray++;
        return;
    }
    sc->header_len = 0;
    sc->skip = size;
    printf("WARNING: discarded a stale ACK from the MCU (type 0x%02X, %u payload bytes)\n", (unsigned int)type,
           (unsigned int)size);
}

/* Feeds one byte; 1 when it completes the answer to the last PING sent. */
static int scan_byte(resync_scan *sc, uint8_t b)
{
    if (sc->window_len == sizeof sc->window) {
        parse_byte(sc, sc->window[0]);
        memmove(sc->window, sc->window + 1, sizeof sc->window - 1);
        sc->window_len--;
    }
    sc->window[sc->window_len++] = b;
    if (!ping_answer_in_window(sc))
        return 0;

    if (!step.identity_known) {
        memcpy(step.identity, sc->window + MCU_HEADER_SIZE, MCU_PING_PAYLOAD_SIZE);
        step.identity_known = 1;
    }
    /* What came before the answer is over; the parser starts afresh. */
    report_rest(sc);
    sc->stray += (unsigned int)sc->header_len;
    sc->pings_seen++;
    sc->window_len = 0;
    sc->header_len = 0;
    sc->skip = 0;
    if (step.pings_due > 0)
        step.pings_due--;
    return step.pings_due == 0;
}

static int scan_up_to_ping(int fd, ack_wait *w, resync_scan *sc)
{
    for (;;) {
        uint8_t chunk[MCU_HEADER_SIZE + MCU_PING_PAYLOAD_SIZE];
        size_t got = 0;
        /* Never read past the answer we wait for: a PING answer cannot end
         * before the window is full again, and then any byte may end it. */
        const size_t want = sc->window_len < sizeof sc->window ? sizeof sc->window - sc->window_len : 1;
        const int ret = read_exact(fd, chunk, want, w, &got, 0);
        for (size_t i = 0; i < got; i++) {
            if (scan_byte(sc, chunk[i])) {
                sc->stray += (unsigned int)(got - i - 1);
                return 0;
            }
        }
        if (ret < 0)
            return ret;
    }
}

static int resync(int fd)
{
    ack_wait w;
    arm_deadline(&w);

    uint8_t ping[MCU_HEADER_SIZE] = {(uint8_t)(rand() % 255), 0, 0, REQ_PING};
    size_t done = 0;
    const int wret = write_whole(fd, ping, sizeof ping, &w, &done);
    if (wret == -2)
        print_write_timeout(done, sizeof ping);
    else if (wret != 0)
        printf("ERROR: failed to write to the MCU serial port - %s\n", strerror(errno));
    if (wret != 0) {
        printf("ERROR: failed to resynchronise with the MCU\n");
        return -1;
    }
    step.pings_due++;

    resync_scan sc;
    memset(&sc, 0, sizeof sc);
    /* The broken acknowledge's bytes come first: its header bytes already
     * read (checked again, a refused one slides by a byte), or its payload. */
    for (size_t i = 0; i < step.partial_len; i++)
        parse_byte(&sc, step.partial[i]);
    sc.skip = step.payload_due;
    sc.skipping_rest = step.payload_due > 0;
    step.partial_len = 0;
    step.payload_due = 0;

    int ret = scan_up_to_ping(fd, &w, &sc);
    if (sc.stray > 0)
        printf("WARNING: discarded %u stray bytes from the MCU\n", sc.stray);
    if (ret == 0) {
        for (unsigned int i = 1; i < sc.pings_seen; i++)
            printf("WARNING: discarded a late ACK_PING from the MCU\n");
    } else if (ret == -2 && sc.pings_seen > 0) {
        /* A PING was lost: everything sent has been answered or never will
         * be, since the port stayed quiet for the whole bound after the last
         * answer. */
        printf("WARNING: %u PING(s) sent to resynchronise went unanswered\n", step.pings_due);
        step.pings_due = 0;
        ret = 0;
    }
    if (ret != 0 && sc.pings_seen == 0 && step.identity_known) {
        /* Perhaps the MCU now gives another identity (a new firmware, or the
         * one we kept was not its own): the next try takes any. */
        step.identity_known = 0;
    }
    if (ret != 0) {
        if (ret == -2)
            printf("ERROR: no ACK from the MCU within %d ms\n", MCU_ACK_TIMEOUT_MS);
        else
            printf("ERROR: MCU serial port failed while resynchronising\n");
        printf("ERROR: failed to resynchronise with the MCU\n");
        return -1;
    }
    step.out_of_step = 0;
    return 0;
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
    /* Refused before the header goes out: a header without its payload would
     * leave the MCU waiting for bytes that never come. */
    if (size != 0 && payload == NULL) {
        printf("ERROR: invalid payload\n");
        return -1;
    }
    if (step.out_of_step && resync(fd) != 0)
        return -1;

    uint8_t header[MCU_HEADER_SIZE];
    header[0] = (uint8_t)(rand() % 255); /* 0..254: the MCU reserves 255 */
    header[1] = (uint8_t)(size >> 8);
    header[2] = (uint8_t)(size & 0xFF);
    header[3] = type;

    ack_wait w;
    w.armed = 0;
    size_t done = 0;
    int ret = write_whole(fd, header, sizeof header, &w, &done);
    if (ret != 0) {
        if (ret == -2)
            print_write_timeout(done, sizeof header);
        if (done > 0)
            fall_out_of_step();
        printf("ERROR: failed to write command header to com port\n");
        return -1;
    }
    if (size != 0) {
        ret = write_whole(fd, payload, size, &w, &done);
        if (ret != 0) {
            if (ret == -2)
                print_write_timeout(done, size);
            fall_out_of_step();
            printf("ERROR: failed to write command payload to com port\n");
            return -1;
        }
    }

    _meas_time_stop(5, tm, "write_req");
    return 0;
}

/* ---------------------------------------------------------------- receiving */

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
    size_t got = 0;
    if (read_exact(fd, header, MCU_HEADER_SIZE, &budget, &got, 1) < 0) {
        /* What did arrive is the start of an acknowledge still on its way. */
        ack_broken(header, got, 0);
        return -1;
    }

    _meas_time_stop(5, tm, "read_ack(hdr)");
    _meas_time_start(&tm);

    const uint8_t type = cmd_get_type(header);
    if (type < ACK_PING || type > ACK_MULTIPLE_SPI) {
        printf("ERROR: received wrong ACK type (0x%02X)\n", (unsigned int)type);
        /* Not a header: its bytes may hide the start of the real one. */
        ack_broken(header, MCU_HEADER_SIZE, 0);
        return -1;
    }

    const uint16_t size = cmd_get_size(header);
    if (size > capacity) {
        printf("ERROR: not enough memory to store all data (%zd)\n", (ssize_t)size);
        ack_broken(header, 0, size);
        return -1;
    }
    if (size == 0) {
        _meas_time_stop(5, tm, "read_ack(payload)");
        return 0;
    }

    if (read_exact(fd, payload, size, &budget, &got, 1) < 0) {
        ack_broken(header, 0, size - got);
        return -1;
    }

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

/* Bytes of a read-modify-write request record; its acknowledge has 5. */
#define SPI_RMW_REQUEST_SIZE 6

/* The ids of the records in size bytes, in order; rmw_len is the length of a
 * read-modify-write record (6 in a request, 5 in an acknowledge). The walk
 * stops at a record it cannot step over. Returns the number of records. */
static unsigned int record_ids(const uint8_t *records, size_t size, size_t rmw_len, uint8_t *ids)
{
    unsigned int n = 0;
    size_t pos = 0;
    while (pos + SPI_ACK_RECORD_HEAD <= size) {
        const uint8_t *rec = records + pos;
        size_t len;
        if (rec[1] == SPI_RECORD_TRANSFER)
            len = SPI_ACK_RECORD_HEAD + (((size_t)rec[3] << 8) | rec[4]);
        else if (rec[1] == SPI_RECORD_RMW)
            len = rmw_len;
        else
            break;
        if (len > size - pos)
            break;
        ids[n++] = rec[0];
        pos += len;
    }
    return n;
}

/* How many of the records sent the acknowledge answers in order, with the
 * same ids; the count of sent records only when it answers all of them and
 * no more (an acknowledge with more records gives its own count). */
static unsigned int records_answered(const uint8_t *ack, size_t size, const uint8_t *sent_ids, unsigned int sent)
{
    uint8_t ids[MCU_MAX_PAYLOAD_SIZE / SPI_ACK_RECORD_HEAD];
    const unsigned int n = record_ids(ack, size, SPI_ACK_RECORD_HEAD, ids);
    unsigned int same = 0;
    while (same < n && same < sent && ids[same] == sent_ids[same])
        same++;
    if (same == sent && n > sent)
        return n; /* more answers than requests: none of them can be trusted */
    return same;
}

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
        fall_out_of_step();
        printf("ERROR: invalid PING ack\n");
        return -1;
    }
    /* The first identity a port gives is the one its resynchronisations
     * look for. */
    if (!step.identity_known) {
        memcpy(step.identity, payload, sizeof step.identity);
        step.identity_known = 1;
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
        fall_out_of_step();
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
        fall_out_of_step();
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
        fall_out_of_step();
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

    if (size > MCU_MAX_PAYLOAD_SIZE) {
        /* Refused before a record is looked at, as the request writer
         * refuses any size above the limit: the ids kept below have room
         * for the records of one request only. */
        printf("ERROR: payload size exceeds maximum transfer size (req:%zu, max:%d)\n", size, MCU_MAX_PAYLOAD_SIZE);
        printf("ERROR: failed to write REQ_MULTIPLE_SPI request\n");
        return -1;
    }
    /* The ids of the records sent, to hold the acknowledge against: it is
     * read into the same bytes. */
    uint8_t sent_ids[MCU_MAX_PAYLOAD_SIZE / SPI_ACK_RECORD_HEAD];
    const unsigned int sent = record_ids(records, size, SPI_RMW_REQUEST_SIZE, sent_ids);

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
        if (cmd_get_type(buf_hdr) != ACK_MULTIPLE_SPI)
            fall_out_of_step();
        printf("ERROR: invalid REQ_MULTIPLE_SPI ack\n");
        return -1;
    }
    /* Every record sent must be answered, in order: an acknowledge that
     * leaves one out never said that the MCU performed it. */
    const unsigned int answered = records_answered(records, cmd_get_size(buf_hdr), sent_ids, sent);
    if (answered != sent) {
        printf("ERROR: %s: ACK_MULTIPLE_SPI answers %u of %u SPI requests\n", __func__, answered, sent);
        fall_out_of_step();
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

void mcu_spi_bulk_clear(void)
{
    spi_bulk_buffer.used = 0;
    spi_bulk_buffer.count = 0;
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
    if (header == NULL)
        return 0;
    return header[0];
}

uint16_t cmd_get_size(const uint8_t *header)
{
    if (header == NULL)
        return 0;
    return (uint16_t)(((unsigned int)header[1] << 8) | header[2]);
}

uint8_t cmd_get_type(const uint8_t *header)
{
    if (header == NULL)
        return 0;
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
