/*
 * melvo_mcu: requests to the board's MCU and its acknowledges, and the one
 * process-wide bulk buffer of SPI request records.
 */
#include "melvo_log_print.h"
#include "melvo_mcu.h"

#include "melvo_aux.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

/* Header of the last acknowledge read by a request operation. */
static uint8_t buf_hdr[MCU_HEADER_SIZE];

static spi_req_bulk spi_bulk_buffer;

/* Bytes of an SPI acknowledge record before its received data. */
#define SPI_ACK_RECORD_HEAD 5

static void print_short_payload(const char *func, uint16_t got, unsigned int need)
{
    melvo_printf("ERROR: %s: ACK payload too short (got %u bytes, need %u)\n", func, (unsigned int)got, need);
}

/* ------------------------------------------------------------------ timing */

/*
 * The exchanges that one call of the library makes form a sequence (an open:
 * ping, status, five GPIO writes; a close; one register access with the
 * resynchronisation before it). A sequence never waits more than two bounds
 * in all, and once one of its waits has run out on a silent MCU, the others
 * take only what has already arrived: a silent MCU costs one bound per call,
 * not one per exchange. Every request operation is a sequence of its own
 * unless a caller has begun a longer one.
 */
typedef struct sequence {
    unsigned int depth;
    int timed_out;
    struct timespec cap; /* no wait of the sequence runs past this */
} sequence;

static sequence seq;

static void add_ms(struct timespec *t, long ms)
{
    t->tv_sec += ms / 1000;
    t->tv_nsec += (ms % 1000) * 1000000L;
    if (t->tv_nsec >= 1000000000L) {
        t->tv_sec += 1;
        t->tv_nsec -= 1000000000L;
    }
}

static int before(const struct timespec *a, const struct timespec *b)
{
    return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

void mcu_sequence_begin(void)
{
    if (seq.depth++ > 0)
        return;
    seq.timed_out = 0;
    clock_gettime(CLOCK_MONOTONIC, &seq.cap);
    add_ms(&seq.cap, 2L * MCU_ACK_TIMEOUT_MS);
}

void mcu_sequence_end(void)
{
    if (seq.depth > 0)
        seq.depth--;
}

/* The time granted to one part of an exchange. */
typedef struct ack_wait {
    int armed;
    struct timespec deadline;
} ack_wait;

static void arm_deadline(ack_wait *w)
{
    clock_gettime(CLOCK_MONOTONIC, &w->deadline);
    w->armed = 1;
    if (seq.depth > 0 && seq.timed_out)
        return; /* the MCU went silent earlier in this sequence: no more waiting */
    add_ms(&w->deadline, MCU_ACK_TIMEOUT_MS);
    if (seq.depth > 0 && before(&seq.cap, &w->deadline))
        w->deadline = seq.cap;
}

static int ms_left(const struct timespec *deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = ((long long)deadline->tv_sec - (long long)now.tv_sec) * 1000000000LL +
                   ((long long)deadline->tv_nsec - (long long)now.tv_nsec);
    return (ns > 0) ? (int)((ns + 999999) / 1000000) : 0;
}

static void note_time_out(void)
{
    if (seq.depth > 0)
        seq.timed_out = 1;
}

/*
 * Waits until fd can be read (POLLIN, or a hang-up) or written (POLLOUT),
 * at most until the deadline, which starts at the first wait. One poll when
 * the port is ready. A slice (ms, or -1) ends the wait early so that the
 * caller tries again: a pseudo-terminal frees room without waking a writer.
 * Returns 0 when ready (or the slice is over), -1 on error (errno set), -2 on
 * time-out.
 */
static int wait_port_slice(int fd, short events, ack_wait *w, int slice_ms)
{
    if (!w->armed)
        arm_deadline(w);
    for (;;) {
        struct pollfd pfd;
        pfd.fd = fd;
        pfd.events = events;
        pfd.revents = 0;
        const int left = ms_left(&w->deadline);
        const int wait = (slice_ms >= 0 && left > slice_ms) ? slice_ms : left;
        const int ready = poll(&pfd, 1, wait);
        if (ready > 0)
            return 0;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (wait < left)
            return 0;
        note_time_out();
        return -2;
    }
}

static int wait_port(int fd, short events, ack_wait *w)
{
    return wait_port_slice(fd, events, w, -1);
}

/* How often a write to a full port is tried again. */
#define WRITE_RETRY_MS 50

/* Whether bytes (or a hang-up) wait in the port right now. */
static int port_has_input(int fd)
{
    for (;;) {
        struct pollfd pfd;
        pfd.fd = fd;
        pfd.events = POLLIN;
        pfd.revents = 0;
        const int ready = poll(&pfd, 1, 0);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

/* ------------------------------------------------------------ link in step */

/*
 * After an exchange that failed part-way, the port may still carry bytes of
 * that exchange: an acknowledge that comes late, the rest of one that stopped,
 * a payload that was refused unread; an MCU may also send an acknowledge
 * twice, or a stale copy of an earlier one. None of them may be taken as the
 * answer to a later request. So before each request the link looks at the
 * port: bytes already waiting mean it is out of step. An out-of-step link
 * resynchronises before its next request (see resync). The acknowledge's id
 * is not used: the board does not promise to echo it.
 *
 * A request cut short by a full port leaves an MCU that waits for whole
 * requests waiting for its rest; the rest is sent first, so that the MCU
 * answers it and comes back in step.
 */
typedef struct link_step {
    int out_of_step;
    uint8_t partial[MCU_HEADER_SIZE]; /* header bytes of the broken acknowledge already read */
    size_t partial_len;
    size_t payload_due;               /* its payload bytes still to come */
    unsigned int pings_due;           /* resynchronising PINGs not yet answered */
    int identity_known;               /* the MCU's ACK_PING payload, once seen */
    uint8_t identity[MCU_PING_PAYLOAD_SIZE];
    uint8_t cut_rest[MCU_HEADER_SIZE + MCU_MAX_PAYLOAD_SIZE]; /* what a cut request still owes the MCU */
    size_t cut_len;
} link_step;

static link_step step;

static void fall_out_of_step(void)
{
    step.out_of_step = 1;
}

void mcu_link_set_out_of_step(void)
{
    fall_out_of_step();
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

/* The port the link opened non-blocking: there a payload is read at once,
 * and waited for only when it is not there yet (over USB the whole
 * acknowledge usually arrives at once). Any other descriptor is waited on
 * first, so that no read ever blocks. */
static int nonblocking_port = -1;

void mcu_link_attach(int fd)
{
    mcu_link_reset();
    const int flags = fcntl(fd, F_GETFL);
    nonblocking_port = (flags >= 0 && (flags & O_NONBLOCK) != 0) ? fd : -1;
}

void mcu_link_detach(void)
{
    nonblocking_port = -1;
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
static int read_exact_from(int fd, uint8_t *buf, size_t len, ack_wait *w, size_t *got, int report, int read_first)
{
    *got = 0;
    int look_first = !read_first;
    while (*got < len) {
        const int ready = look_first ? wait_port(fd, POLLIN, w) : 0;
        look_first = 1;
        if (ready == -2) {
            if (report)
                melvo_printf("ERROR: no ACK from the MCU within %d ms\n", MCU_ACK_TIMEOUT_MS);
            return -2;
        }
        if (ready < 0) {
            if (report)
                melvo_printf("ERROR: failed to wait for an ACK from the MCU - %s\n", strerror(errno));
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
                melvo_printf("ERROR: MCU serial port hung up during an ACK (%zu of %zu bytes read)\n", *got, len);
            return -1;
        }
        *got += (size_t)n;
    }
    return 0;
}

static int read_exact(int fd, uint8_t *buf, size_t len, ack_wait *w, size_t *got, int report)
{
    return read_exact_from(fd, buf, len, w, got, report, 0);
}

/*
 * Writes the iov_count pieces whole, in one system call when the port takes
 * them at once: a short write goes on where it stopped, EINTR repeats it, and
 * a port that takes no more bytes is waited for within the time granted.
 * Returns 0, -1 on error (errno set) or -2 on time-out, with *done bytes
 * written. On a blocking descriptor the kernel may still hold a write until
 * the port takes it all; the link opens its port non-blocking.
 */
static int write_whole_v(int fd, struct iovec *iov, int iov_count, ack_wait *w, size_t *done)
{
    *done = 0;
    while (iov_count > 0) {
        const ssize_t n = writev(fd, iov, iov_count);
        if (n > 0) {
            size_t left = (size_t)n;
            *done += left;
            while (iov_count > 0 && left >= iov->iov_len) {
                left -= iov->iov_len;
                iov++;
                iov_count--;
            }
            if (iov_count > 0) {
                iov->iov_base = (uint8_t *)iov->iov_base + left;
                iov->iov_len -= left;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        /* A port may say it has room and still take nothing: the deadline
         * holds all the same. */
        if (w->armed && ms_left(&w->deadline) == 0) {
            note_time_out();
            return -2;
        }
        const int ready = wait_port_slice(fd, POLLOUT, w, WRITE_RETRY_MS);
        if (ready != 0)
            return ready;
    }
    return 0;
}

static int write_whole(int fd, const uint8_t *bytes, size_t len, ack_wait *w, size_t *done)
{
    struct iovec iov;
    iov.iov_base = (void *)bytes;
    iov.iov_len = len;
    return write_whole_v(fd, &iov, len > 0 ? 1 : 0, w, done);
}

static void print_write_timeout(size_t done, size_t len)
{
    melvo_printf("ERROR: MCU serial port took no more bytes within %d ms (%zu of %zu bytes written)\n", MCU_ACK_TIMEOUT_MS,
           done, len);
}

/* ------------------------------------------------------- resynchronisation */

/*
 * Resynchronising: send a PING and follow the acknowledges as they come,
 * from where the broken one stopped, discarding each (one line each). The
 * link is back in step only when the stream provably is: an ACK_PING that
 * carries the MCU's identity (once known) has been read at an acknowledge
 * boundary that the parser followed, and then the port stays quiet for
 * MCU_QUIET_MS. A look-alike inside another acknowledge's payload is never
 * taken for it: read-back data can carry radio payloads that anyone in range
 * chooses.
 *
 * Bytes that the parser still waits for may never come (an MCU that cut an
 * acknowledge short and moved on). When bytes came after the PING, the port
 * then went quiet and the parser is still inside an acknowledge, it gives
 * that acknowledge up, and another PING is sent from a clean boundary. While
 * nothing at all comes, the MCU may be busy with a late answer: the link
 * waits, up to the bound.
 */
typedef struct resync_scan {
    uint8_t header[MCU_HEADER_SIZE];
    size_t header_len;
    size_t skip;         /* payload bytes of the acknowledge being passed over */
    size_t rest_len;     /* bytes of the broken acknowledge passed over so far */
    int skipping_rest;
    uint8_t ping[MCU_PING_PAYLOAD_SIZE];
    size_t ping_len;     /* payload bytes of an ACK_PING being read */
    int in_ping;
    int answered;        /* the last thing read is a PING answer at a boundary */
    unsigned int fresh;  /* bytes read since the last PING was sent */
    unsigned int stray;  /* bytes that began no acknowledge */
    unsigned int pings_seen;
} resync_scan;

static int at_boundary(const resync_scan *sc)
{
    return sc->skip == 0 && sc->header_len == 0 && !sc->in_ping;
}

static void report_rest(resync_scan *sc)
{
    if (sc->skipping_rest && sc->rest_len > 0)
        melvo_printf("WARNING: discarded the rest of an unfinished ACK from the MCU (%zu bytes)\n", sc->rest_len);
    sc->skipping_rest = 0;
    sc->rest_len = 0;
}

static void report_stray(resync_scan *sc)
{
    if (sc->stray > 0)
        melvo_printf("WARNING: discarded %u stray bytes from the MCU\n", sc->stray);
    sc->stray = 0;
}

static void report_discarded(uint8_t type, size_t size)
{
    melvo_printf("WARNING: discarded a stale ACK from the MCU (type 0x%02X, %zu payload bytes)\n", (unsigned int)type, size);
}

static void ping_payload_done(resync_scan *sc)
{
    sc->in_ping = 0;
    if (step.identity_known && memcmp(sc->ping, step.identity, MCU_PING_PAYLOAD_SIZE) != 0) {
        report_discarded(ACK_PING, MCU_PING_PAYLOAD_SIZE);
        return;
    }
    sc->pings_seen++;
    sc->answered = 1;
}

static void parse_byte(resync_scan *sc, uint8_t b)
{
    sc->answered = 0;
    if (sc->skip > 0) {
        sc->skip--;
        if (sc->skipping_rest) {
            sc->rest_len++;
            if (sc->skip == 0)
                report_rest(sc);
        }
        return;
    }
    if (sc->in_ping) {
        sc->ping[sc->ping_len++] = b;
        if (sc->ping_len == MCU_PING_PAYLOAD_SIZE)
            ping_payload_done(sc);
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
    report_stray(sc);
    sc->header_len = 0;
    if (type == ACK_PING && size == MCU_PING_PAYLOAD_SIZE) {
        sc->in_ping = 1;
        sc->ping_len = 0;
        return;
    }
    sc->skip = size;
    report_discarded(type, size);
}

/* The parser gives up what it was in the middle of: those bytes will not
 * come. */
static void give_up_partial(resync_scan *sc)
{
    if (sc->skipping_rest) {
        report_rest(sc);
    } else if (sc->skip > 0 || sc->in_ping) {
        melvo_printf("WARNING: discarded an unfinished ACK from the MCU\n");
    }
    sc->stray += (unsigned int)sc->header_len;
    report_stray(sc);
    sc->skip = 0;
    sc->in_ping = 0;
    sc->header_len = 0;
}

static int send_ping(int fd, ack_wait *w, resync_scan *sc)
{
    uint8_t ping[MCU_HEADER_SIZE] = {(uint8_t)(rand() % 255), 0, 0, REQ_PING};
    size_t done = 0;
    const int ret = write_whole(fd, ping, sizeof ping, w, &done);
    if (ret == -2)
        print_write_timeout(done, sizeof ping);
    else if (ret != 0)
        melvo_printf("ERROR: failed to write to the MCU serial port - %s\n", strerror(errno));
    if (ret != 0) {
        if (done > 0 && done < sizeof ping) {
            memcpy(step.cut_rest, ping + done, sizeof ping - done);
            step.cut_len = sizeof ping - done;
        }
        return -1;
    }
    step.pings_due++;
    sc->fresh = 0;
    return 0;
}

/* The rest of a request cut short, so that the MCU stops waiting for it. */
static int complete_cut_request(int fd, ack_wait *w)
{
    if (step.cut_len == 0)
        return 0;
    size_t done = 0;
    const int ret = write_whole(fd, step.cut_rest, step.cut_len, w, &done);
    if (ret != 0) {
        if (ret == -2)
            print_write_timeout(done, step.cut_len);
        else
            melvo_printf("ERROR: failed to write to the MCU serial port - %s\n", strerror(errno));
        memmove(step.cut_rest, step.cut_rest + done, step.cut_len - done);
        step.cut_len -= done;
        return -1;
    }
    melvo_printf("WARNING: sent the rest of a request cut short (%zu bytes)\n", step.cut_len);
    step.cut_len = 0;
    return 0;
}

/* Reads and parses until the stream is in step (0), the time is up (-2) or
 * the port fails (-1). */
static int scan_until_in_step(int fd, ack_wait *w, resync_scan *sc)
{
    /* The quiet period runs from the last byte read (or PING sent), so that
     * signals cutting the wait short do not start it again. */
    struct timespec quiet_from;
    clock_gettime(CLOCK_MONOTONIC, &quiet_from);
    for (;;) {
        /* A PING answer at a boundary, or an acknowledge stuck half-way
         * after fresh bytes, is judged by a quiet port; otherwise wait for
         * the next byte. */
        const int judge = sc->answered || (!at_boundary(sc) && sc->fresh > 0);
        const int left = ms_left(&w->deadline);
        struct timespec quiet_end = quiet_from;
        add_ms(&quiet_end, MCU_QUIET_MS);
        const int quiet_left = ms_left(&quiet_end);
        const int wait = (judge && left > quiet_left) ? quiet_left : left;
        struct pollfd pfd;
        pfd.fd = fd;
        pfd.events = POLLIN;
        pfd.revents = 0;
        const int ready = poll(&pfd, 1, wait);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (ready == 0) {
            if (judge && sc->answered)
                return 0;
            if (wait == left) {
                note_time_out();
                return -2;
            }
            give_up_partial(sc);
            if (send_ping(fd, w, sc) != 0)
                return -1;
            clock_gettime(CLOCK_MONOTONIC, &quiet_from);
            continue;
        }
        uint8_t chunk[256];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return -1;
        }
        if (n == 0)
            return -1; /* hung up */
        for (ssize_t i = 0; i < n; i++)
            parse_byte(sc, chunk[i]);
        sc->fresh += (unsigned int)n;
        clock_gettime(CLOCK_MONOTONIC, &quiet_from);
    }
}

static int resync(int fd)
{
    ack_wait w;
    arm_deadline(&w);

    resync_scan sc;
    memset(&sc, 0, sizeof sc);
    if (complete_cut_request(fd, &w) != 0 || send_ping(fd, &w, &sc) != 0) {
        melvo_printf("ERROR: failed to resynchronise with the MCU\n");
        return -1;
    }

    /* The broken acknowledge's bytes come first: its header bytes already
     * read (checked again, a refused one slides by a byte), or its payload. */
    for (size_t i = 0; i < step.partial_len; i++)
        parse_byte(&sc, step.partial[i]);
    sc.skip = step.payload_due;
    sc.skipping_rest = step.payload_due > 0;
    step.partial_len = 0;
    step.payload_due = 0;

    const int ret = scan_until_in_step(fd, &w, &sc);
    if (ret != 0) {
        give_up_partial(&sc);
        if (sc.pings_seen == 0 && step.identity_known) {
            /* Perhaps the MCU now gives another identity (a new firmware, or
             * the one we kept was not its own): the next try takes any. */
            step.identity_known = 0;
        }
        if (ret == -2)
            melvo_printf("ERROR: no ACK from the MCU within %d ms\n", MCU_ACK_TIMEOUT_MS);
        else
            melvo_printf("ERROR: MCU serial port failed while resynchronising\n");
        melvo_printf("ERROR: failed to resynchronise with the MCU\n");
        return -1;
    }

    report_stray(&sc);
    if (!step.identity_known) {
        memcpy(step.identity, sc.ping, sizeof step.identity);
        step.identity_known = 1;
    }
    for (unsigned int i = 1; i < sc.pings_seen; i++)
        melvo_printf("WARNING: discarded a late ACK_PING from the MCU\n");
    if (step.pings_due > sc.pings_seen)
        melvo_printf("WARNING: %u PING(s) sent to resynchronise went unanswered\n", step.pings_due - sc.pings_seen);
    step.pings_due = 0;
    step.out_of_step = 0;
    return 0;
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
    /* Nothing is owed to us before we ask: bytes already waiting are a
     * duplicate, a stale or a late answer. */
    if (!step.out_of_step && port_has_input(fd))
        fall_out_of_step();
    if (step.out_of_step && resync(fd) != 0)
        return -1;

    uint8_t header[MCU_HEADER_SIZE];
    header[0] = (uint8_t)(rand() % 255); /* 0..254: the MCU reserves 255 */
    header[1] = (uint8_t)(size >> 8);
    header[2] = (uint8_t)(size & 0xFF);
    header[3] = type;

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
    const int ret = write_whole_v(fd, iov, size != 0 ? 2 : 1, &w, &done);
    if (ret != 0) {
        if (ret == -2)
            print_write_timeout(done, total);
        if (done > 0) {
            /* The MCU holds part of a request and waits for the rest: keep
             * it for the MCU. */
            size_t pos = done, kept = 0;
            if (pos < sizeof header) {
                memcpy(step.cut_rest, header + pos, sizeof header - pos);
                kept = sizeof header - pos;
                pos = sizeof header;
            }
            if (total > pos)
                memcpy(step.cut_rest + kept, payload + (pos - sizeof header), total - pos);
            step.cut_len = kept + (total - pos);
            fall_out_of_step();
        }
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
        melvo_printf("ERROR: received wrong ACK type (0x%02X)\n", (unsigned int)type);
        /* Not a header: its bytes may hide the start of the real one. */
        ack_broken(header, MCU_HEADER_SIZE, 0);
        return -1;
    }

    const uint16_t size = cmd_get_size(header);
    if (size > capacity) {
        melvo_printf("ERROR: not enough memory to store all data (%zd)\n", (ssize_t)size);
        ack_broken(header, 0, size);
        return -1;
    }
    if (size == 0) {
        _meas_time_stop(5, tm, "read_ack(payload)");
        return 0;
    }

    if (read_exact_from(fd, payload, size, &budget, &got, 1, fd == nonblocking_port) < 0) {
        ack_broken(header, 0, size - got);
        return -1;
    }

    _meas_time_stop(5, tm, "read_ack(payload)");
    return (int)size;
}

/* ----------------------------------------------------------------- decoding */

/* Whether decode_ack_spi_bulk last refused an acknowledge for a record's SPI
 * status alone (a well-formed answer), rather than for its shape. */
static int spi_record_status_refused;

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
    if (header == NULL || payload == NULL) {
        melvo_printf("ERROR: invalid parameter\n");
        return -1;
    }
    spi_record_status_refused = 0;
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
            melvo_printf("ERROR: %s: SPI request %u cut short (%zu of %d bytes)\n", __func__, id, size - pos,
                   SPI_ACK_RECORD_HEAD);
            return -1;
        }
        const uint8_t type = rec[1];
        if (type != SPI_RECORD_TRANSFER && type != SPI_RECORD_RMW) {
            melvo_printf("ERROR: %s: wrong type for SPI request %u (0x%02X)\n", __func__, id, (unsigned int)type);
            return -1;
        }
        const uint8_t status = rec[2];
        if (status != SPI_STATUS_OK) {
            melvo_printf("ERROR: %s: SPI request %u failed with %u - %s\n", __func__, id, (unsigned int)status,
                   spi_status_get_str(status));
            spi_record_status_refused = 1;
            return -1;
        }
        size_t len = SPI_ACK_RECORD_HEAD;
        if (type == SPI_RECORD_TRANSFER) {
            len += ((size_t)rec[3] << 8) | rec[4];
            if (len > size - pos) {
                melvo_printf("ERROR: %s: SPI request %u cut short (%zu of %zu bytes)\n", __func__, id, size - pos, len);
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

    uint8_t payload[MCU_PING_PAYLOAD_SIZE];
    if (write_req(fd, REQ_PING, NULL, 0) < 0) {
        melvo_printf("ERROR: failed to write PING request\n");
        return -1;
    }
    if (read_ack(fd, buf_hdr, payload, sizeof payload) < 0) {
        melvo_printf("ERROR: failed to read PING ack\n");
        return -1;
    }
    if (decode_ack_ping(buf_hdr, payload, reply) < 0) {
        fall_out_of_step();
        melvo_printf("ERROR: invalid PING ack\n");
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

    uint8_t payload[MCU_STATUS_PAYLOAD_SIZE];
    if (write_req(fd, REQ_GET_STATUS, NULL, 0) < 0) {
        melvo_printf("ERROR: failed to write GET_STATUS request\n");
        return -1;
    }
    if (read_ack(fd, buf_hdr, payload, sizeof payload) < 0) {
        melvo_printf("ERROR: failed to read GET_STATUS ack\n");
        return -1;
    }
    if (decode_ack_get_status(buf_hdr, payload, status) < 0) {
        fall_out_of_step();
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
    if (write_req(fd, REQ_BOOTLOADER_MODE, NULL, 0) < 0) {
        melvo_printf("ERROR: failed to write BOOTLOADER_MODE request\n");
        return -1;
    }
    /* No payload area: an acknowledge that carries one is refused. */
    if (read_ack(fd, buf_hdr, NULL, 0) < 0) {
        melvo_printf("ERROR: failed to read BOOTLOADER_MODE ack\n");
        return -1;
    }
    if (decode_ack_bootloader_mode(buf_hdr) < 0) {
        fall_out_of_step();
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
    uint8_t payload[1];
    uint8_t gpio_status = 0;

    if (write_req(fd, REQ_WRITE_GPIO, request, sizeof request) < 0) {
        melvo_printf("ERROR: failed to write REQ_WRITE_GPIO request\n");
        return -1;
    }
    if (read_ack(fd, buf_hdr, payload, sizeof payload) < 0)
        return -1;
    if (decode_ack_gpio_access(buf_hdr, payload, &gpio_status) < 0) {
        fall_out_of_step();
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

static int mcu_spi_write_once(int fd, uint8_t *records, size_t size)
{
    if (records == NULL)
        return -1;

    if (size > MCU_MAX_PAYLOAD_SIZE) {
        /* Refused before a record is looked at, as the request writer
         * refuses any size above the limit: the ids kept below have room
         * for the records of one request only. */
        melvo_printf("ERROR: payload size exceeds maximum transfer size (req:%zu, max:%d)\n", size, MCU_MAX_PAYLOAD_SIZE);
        melvo_printf("ERROR: failed to write REQ_MULTIPLE_SPI request\n");
        return -1;
    }
    /* The ids of the records sent, to hold the acknowledge against: it is
     * read into the same bytes. */
    record_shape sent_shapes[MCU_MAX_PAYLOAD_SIZE / SPI_ACK_RECORD_HEAD];
    const unsigned int sent =
        (size <= MCU_MAX_PAYLOAD_SIZE) ? record_shapes(records, size, SPI_RMW_REQUEST_SIZE, sent_shapes) : 0;

    if (write_req(fd, REQ_MULTIPLE_SPI, records, (uint16_t)size) < 0) {
        melvo_printf("ERROR: failed to write REQ_MULTIPLE_SPI request\n");
        return -1;
    }
    /* An acknowledge is never longer than its request: read it in place. */
    if (read_ack(fd, buf_hdr, records, size) < 0) {
        melvo_printf("ERROR: failed to read REQ_MULTIPLE_SPI ack\n");
        return -1;
    }
    if (decode_ack_spi_bulk(buf_hdr, records) < 0) {
        /* A record that failed on the bus was answered in step; an
         * acknowledge of the wrong shape was not. */
        if (!spi_record_status_refused)
            fall_out_of_step();
        melvo_printf("ERROR: invalid REQ_MULTIPLE_SPI ack\n");
        return -1;
    }
    /* Every record sent must be answered, in order: an acknowledge that
     * leaves one out never said that the MCU performed it. */
    const unsigned int answered = records_answered(records, cmd_get_size(buf_hdr), sent_shapes, sent);
    if (answered != sent) {
        melvo_printf("ERROR: %s: ACK_MULTIPLE_SPI answers %u of %u SPI requests\n", "mcu_spi_write", answered, sent);
        fall_out_of_step();
        melvo_printf("ERROR: invalid REQ_MULTIPLE_SPI ack\n");
        return -1;
    }
    return 0;
}

int mcu_spi_write(int fd, uint8_t *records, size_t size)
{
    mcu_sequence_begin();
    const int ret = mcu_spi_write_once(fd, records, size);
    mcu_sequence_end();
    return ret;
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
        melvo_printf("ERROR: cannot insert a new SPI request in bulk buffer - too many requests\n");
        return -1;
    }
    if ((size_t)bulk->used + size > SPI_BULK_BUFFER_SIZE) {
        melvo_printf("ERROR: cannot insert a new SPI request in bulk buffer - buffer full\n");
        return -1;
    }

    memcpy(bulk->bytes + bulk->used, records, size);
    bulk->used = (uint16_t)(bulk->used + size);
    bulk->count = (uint8_t)(bulk->count + 1);
    return 0;
}

/*
 * Both transports that queue records share the buffer, and a flush by either
 * sends all of it. Each one's records waiting in the buffer are counted, and
 * when a flush fails, every transport's waiting records are counted as lost
 * for it: its next flush then fails too, instead of reporting writes that
 * never happened as done.
 */
static unsigned int bulk_queued[MCU_BULK_OWNERS];
static unsigned int bulk_lost[MCU_BULK_OWNERS];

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
    for (unsigned int i = 0; i < MCU_BULK_OWNERS; i++) {
        bulk_queued[i] = 0;
        bulk_lost[i] = 0;
    }
}

int mcu_spi_store_for(mcu_bulk_owner owner, const uint8_t *records, uint16_t size)
{
    const int ret = mcu_spi_store(records, size);
    if (ret == 0 && (unsigned int)owner < MCU_BULK_OWNERS)
        bulk_queued[owner]++;
    return ret;
}

unsigned int mcu_spi_queued_for(mcu_bulk_owner owner)
{
    return (unsigned int)owner < MCU_BULK_OWNERS ? bulk_queued[owner] : 0;
}

unsigned int mcu_spi_take_lost(mcu_bulk_owner owner)
{
    if ((unsigned int)owner >= MCU_BULK_OWNERS)
        return 0;
    const unsigned int lost = bulk_lost[owner];
    bulk_lost[owner] = 0;
    return lost;
}

int mcu_spi_flush(int fd)
{
    const int ret = mcu_spi_write(fd, spi_bulk_buffer.bytes, spi_bulk_buffer.used);

    /* Empty the buffer whatever the outcome: after a failed exchange part of
     * it may hold acknowledge bytes, which must never go out as requests. */
    spi_bulk_buffer.used = 0;
    spi_bulk_buffer.count = 0;
    for (unsigned int i = 0; i < MCU_BULK_OWNERS; i++) {
        if (ret < 0)
            bulk_lost[i] += bulk_queued[i];
        bulk_queued[i] = 0;
    }

    if (ret < 0) {
        melvo_printf("ERROR: %s: failed to write SPI requests to MCU\n", __func__);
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
