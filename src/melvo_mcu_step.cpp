/*
 * melvo_mcu_step: whether the MCU link is in step with the MCU, and the
 * resynchronisation that brings it back.
 */
#include "melvo_log_print.h"
#include "melvo_mcu.h"
#include "melvo_mcu_port.h"
#include "melvo_mcu_step.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* ------------------------------------------------------------ link in step */

/*
 * After an exchange that failed part-way, the port may still carry bytes of
 * that exchange: an acknowledge that comes late, the rest of one that stopped,
 * a payload that was refused unread; an MCU may also send an acknowledge
 * twice, or a stale copy of an earlier one. None of them may be taken as the
 * answer to a later request. So before each request the link looks at the
 * port: bytes already waiting mean it is out of step. An out-of-step link
 * resynchronises before its next request (see resync).
 *
 * The board does not promise to echo a request's id in its acknowledge. The
 * link learns at open whether this MCU does: when the first two answers on
 * a port (the open's PING and status) both carry their request's id, it
 * does, and from then on an acknowledge with another id is a stale or stray
 * answer, never this request's (the frame room reads past it). Ids come
 * from a generator of the link's own that never gives the previous
 * request's id twice in a row.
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
    uint8_t request_id;               /* the last request sent: its id and type */
    uint8_t request_type;
    int echo;                         /* 1: the MCU echoes ids, -1: it does not, 0: not known yet */
    unsigned int echoed;              /* answers that carried their request's id, while learning */
} link_step;

static link_step step;

/* The id generator's state: a 32-bit xorshift, kept across opens so that
 * no reopen brings back an id just used. The caller's rand() is not ours to
 * draw from or to seed. */
static uint32_t id_state = 0x6D2B79F5u;
static uint8_t last_id = 0xFF;

uint8_t mcu_step_next_id(void)
{
    id_state ^= id_state << 13;
    id_state ^= id_state >> 17;
    id_state ^= id_state << 5;
    uint8_t id = (uint8_t)(id_state % 255); /* 0..254: the MCU reserves 255 */
    if (id == last_id)
        id = (uint8_t)((id + 1) % 255);
    last_id = id;
    return id;
}

void mcu_step_request_sent(uint8_t id, uint8_t type)
{
    step.request_id = id;
    step.request_type = type;
}

uint8_t mcu_step_request_type(void)
{
    return step.request_type;
}

/* Answers needed, each with its request's id, before the link takes this
 * MCU as one that echoes ids. */
#define ECHO_LEARNT_AFTER 2

int mcu_step_is_stray(const uint8_t *header)
{
    const int matches = header[0] == step.request_id;
    if (step.echo == 0) {
        if (!matches)
            step.echo = -1;
        else if (++step.echoed >= ECHO_LEARNT_AFTER)
            step.echo = 1;
        return 0;
    }
    return step.echo > 0 && !matches;
}

int mcu_step_ids_echoed(void)
{
    return step.echo;
}

const uint8_t *mcu_step_identity(void)
{
    return step.identity_known ? step.identity : NULL;
}

void mcu_step_fall_out(void)
{
    step.out_of_step = 1;
}

void mcu_link_set_out_of_step(void)
{
    mcu_step_fall_out();
}

/* An acknowledge failed while it was read: what arrived of its header, and
 * how much of its payload is still to come, tell the next resynchronisation
 * where the port stands. */
void mcu_step_ack_broken(const uint8_t *header, size_t header_got, size_t payload_due)
{
    memcpy(step.partial, header, header_got);
    step.partial_len = header_got;
    step.payload_due = payload_due;
    mcu_step_fall_out();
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

void mcu_link_attach(int fd, const char *path)
{
    mcu_link_reset();
    mcu_port_set_name(fd, path);
    const int flags = fcntl(fd, F_GETFL);
    nonblocking_port = (flags >= 0 && (flags & O_NONBLOCK) != 0) ? fd : -1;
}

void mcu_link_detach(void)
{
    mcu_port_set_name(-1, NULL);
    nonblocking_port = -1;
}

int mcu_link_out_of_step(void)
{
    return step.out_of_step;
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

void mcu_step_report_discarded(uint8_t type, size_t size)
{
    melvo_printf("WARNING: discarded a stale ACK from the MCU (type 0x%02X, %zu payload bytes)\n", (unsigned int)type, size);
}

static void ping_payload_done(resync_scan *sc)
{
    sc->in_ping = 0;
    if (step.identity_known && memcmp(sc->ping, step.identity, MCU_PING_PAYLOAD_SIZE) != 0) {
        mcu_step_report_discarded(ACK_PING, MCU_PING_PAYLOAD_SIZE);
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
    mcu_step_report_discarded(type, size);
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
    uint8_t ping[MCU_HEADER_SIZE] = {mcu_step_next_id(), 0, 0, REQ_PING};
    size_t done = 0;
    const int ret = mcu_write_whole(fd, ping, sizeof ping, w, &done);
    if (ret == -2)
        mcu_print_write_timeout(done, sizeof ping);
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
    const int ret = mcu_write_whole(fd, step.cut_rest, step.cut_len, w, &done);
    if (ret != 0) {
        if (ret == -2)
            mcu_print_write_timeout(done, step.cut_len);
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

/*
 * A pause inside an answer that is still coming is not the end of it: a USB
 * serial bridge holds bytes for its latency timer (about 16 ms) and more
 * under load. An unfinished answer is given up only after a quarter of the
 * bound without a byte, which no healthy link makes, and so a PING to start
 * afresh never goes out faster than an answer can come back.
 */
#define MCU_GIVE_UP_MS (MCU_ACK_TIMEOUT_MS / 4 > MCU_QUIET_MS ? MCU_ACK_TIMEOUT_MS / 4 : MCU_QUIET_MS)

/* Reads and parses until the stream is in step (0), the time is up (-2) or
 * the port fails (-1). */
static int scan_until_in_step(int fd, ack_wait *w, resync_scan *sc)
{
    /* The quiet period runs from the last byte read (or PING sent), so that
     * signals cutting the wait short do not start it again. */
    struct timespec quiet_from;
    clock_gettime(CLOCK_MONOTONIC, &quiet_from);
    for (;;) {
        /* A PING answer at a boundary is judged by a quiet port, an
         * acknowledge stuck half-way after fresh bytes by a pause no healthy
         * link makes inside an answer; otherwise wait for the next byte. */
        const int judge = sc->answered || (!at_boundary(sc) && sc->fresh > 0);
        const int left = mcu_ms_left(&w->deadline);
        struct timespec quiet_end = quiet_from;
        mcu_add_ms(&quiet_end, sc->answered ? MCU_QUIET_MS : MCU_GIVE_UP_MS);
        const int quiet_left = mcu_ms_left(&quiet_end);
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
                mcu_note_time_out();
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
    mcu_arm_deadline(&w);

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

int mcu_step_before_request(int fd)
{
    /* Nothing is owed to us before we ask: bytes already waiting are a
     * duplicate, a stale or a late answer. */
    if (!step.out_of_step && mcu_port_has_input(fd))
        mcu_step_fall_out();
    if (step.out_of_step && resync(fd) != 0)
        return -1;
    return 0;
}

void mcu_step_keep_cut(const uint8_t *header, const uint8_t *payload, size_t done, size_t total)
{
    /* The MCU holds part of a request and waits for the rest: keep it for
     * the MCU. */
    size_t pos = done, kept = 0;
    if (pos < MCU_HEADER_SIZE) {
        memcpy(step.cut_rest, header + pos, MCU_HEADER_SIZE - pos);
        kept = MCU_HEADER_SIZE - pos;
        pos = MCU_HEADER_SIZE;
    }
    if (total > pos)
        memcpy(step.cut_rest + kept, payload + (pos - MCU_HEADER_SIZE), total - pos);
    step.cut_len = kept + (total - pos);
    mcu_step_fall_out();
}

void mcu_step_learn_identity(const uint8_t *payload)
{
    /* The first identity a port gives is the one its resynchronisations
     * look for. */
    if (!step.identity_known) {
        memcpy(step.identity, payload, sizeof step.identity);
        step.identity_known = 1;
    }
}

int mcu_step_reads_at_once(int fd)
{
    return fd == nonblocking_port;
}
