/*
 * melvo_mcu_port: the MCU link's time bounds, whole reads and writes on its
 * serial port within them, and the fields of a header read from it.
 */
#include "melvo_log_print.h"
#include "melvo_mcu.h"
#include "melvo_mcu_port.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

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

void mcu_add_ms(struct timespec *t, long ms)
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
    mcu_add_ms(&seq.cap, 2L * MCU_ACK_TIMEOUT_MS);
}

void mcu_sequence_end(void)
{
    if (seq.depth > 0)
        seq.depth--;
}

void mcu_arm_deadline(ack_wait *w)
{
    clock_gettime(CLOCK_MONOTONIC, &w->deadline);
    w->armed = 1;
    if (seq.depth > 0 && seq.timed_out)
        return; /* the MCU went silent earlier in this sequence: no more waiting */
    mcu_add_ms(&w->deadline, MCU_ACK_TIMEOUT_MS);
    if (seq.depth > 0 && before(&seq.cap, &w->deadline))
        w->deadline = seq.cap;
}

int mcu_ms_left(const struct timespec *deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = ((long long)deadline->tv_sec - (long long)now.tv_sec) * 1000000000LL +
                   ((long long)deadline->tv_nsec - (long long)now.tv_nsec);
    return (ns > 0) ? (int)((ns + 999999) / 1000000) : 0;
}

void mcu_note_time_out(void)
{
    if (seq.depth > 0)
        seq.timed_out = 1;
}

int mcu_sequence_timed_out(void)
{
    return seq.depth > 0 && seq.timed_out;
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
        mcu_arm_deadline(w);
    for (;;) {
        struct pollfd pfd;
        pfd.fd = fd;
        pfd.events = events;
        pfd.revents = 0;
        const int left = mcu_ms_left(&w->deadline);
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
        mcu_note_time_out();
        return -2;
    }
}

int mcu_wait_port(int fd, short events, ack_wait *w)
{
    return wait_port_slice(fd, events, w, -1);
}

/* The path the link's port was opened by, to name it in lines. */
static int named_fd = -1;
static char named_path[256];

void mcu_port_set_name(int fd, const char *path)
{
    named_fd = fd;
    snprintf(named_path, sizeof named_path, "%s", path != NULL ? path : "");
}

const char *mcu_port_name(int fd)
{
    if (fd >= 0 && fd == named_fd && named_path[0] != '\0')
        return named_path;
    /* Any other descriptor: the file it is open on. */
    static char found[256];
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, found, sizeof found - 1);
    if (n <= 0)
        return "the MCU serial port";
    found[n] = '\0';
    return found;
}

/* How often a write to a full port is tried again. */
#define WRITE_RETRY_MS 50

/* Whether bytes (or a hang-up) wait in the port right now. */
int mcu_port_has_input(int fd)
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

/*
 * Reads exactly len bytes within the time granted. Returns 0, or -1 on error
 * or hang-up and -2 on time-out, with *got bytes read. Prints its line only
 * when report is set.
 */
int mcu_read_exact(int fd, uint8_t *buf, size_t len, ack_wait *w, size_t *got, int report, int read_first)
{
    *got = 0;
    int look_first = !read_first;
    while (*got < len) {
        const int ready = look_first ? mcu_wait_port(fd, POLLIN, w) : 0;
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
            if (report) {
                const int err = errno;
                melvo_printf("ERROR: Unable to read %s - %s\n", mcu_port_name(fd), strerror(err));
            }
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

/*
 * Writes the iov_count pieces whole, in one system call when the port takes
 * them at once: a short write goes on where it stopped, EINTR repeats it, and
 * a port that takes no more bytes is waited for within the time granted.
 * Returns 0, -1 on error (errno set) or -2 on time-out, with *done bytes
 * written. On a blocking descriptor the kernel may still hold a write until
 * the port takes it all; the link opens its port non-blocking.
 */
int mcu_write_whole_v(int fd, struct iovec *iov, int iov_count, ack_wait *w, size_t *done)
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
        if (w->armed && mcu_ms_left(&w->deadline) == 0) {
            mcu_note_time_out();
            return -2;
        }
        const int ready = wait_port_slice(fd, POLLOUT, w, WRITE_RETRY_MS);
        if (ready != 0)
            return ready;
    }
    return 0;
}

int mcu_write_whole(int fd, const uint8_t *bytes, size_t len, ack_wait *w, size_t *done)
{
    struct iovec iov;
    iov.iov_base = (void *)bytes;
    iov.iov_len = len;
    return mcu_write_whole_v(fd, &iov, len > 0 ? 1 : 0, w, done);
}

void mcu_print_write_timeout(size_t done, size_t len)
{
    melvo_printf("ERROR: MCU serial port took no more bytes within %d ms (%zu of %zu bytes written)\n", MCU_ACK_TIMEOUT_MS,
           done, len);
}

/* The fields of a request's or an acknowledge's header, read by every room
 * above this one. */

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
