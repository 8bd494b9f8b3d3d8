/*
 * melvo_mcu_port: the time the MCU link grants its waits, and whole reads and
 * writes on the MCU's serial port within that time. Used by the other MCU
 * rooms only.
 */
#ifndef MELVO_MCU_PORT_H
#define MELVO_MCU_PORT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>
#include <time.h>

#pragma GCC visibility push(hidden)

#ifdef __cplusplus
extern "C" {
#endif
/*
 * Begins a sequence of exchanges (an open, a close): no wait within it runs
 * past two bounds from its start, and once one of its waits has timed out,
 * the later ones take only what has already arrived. Sequences nest; each
 * request operation is one by itself.
 */
void mcu_sequence_begin(void);
/* Ends the sequence mcu_sequence_begin() began. */
void mcu_sequence_end(void);
#ifdef __cplusplus
}
#endif

/* The time granted to one part of an exchange; armed at its first wait. */
typedef struct ack_wait {
    int armed;
    struct timespec deadline;
} ack_wait;

void mcu_add_ms(struct timespec *t, long ms);
/* ms from now to the deadline, rounded up; 0 once it has passed. */
int mcu_ms_left(const struct timespec *deadline);
/* Gives w one bound from now, within the current sequence's cap. */
void mcu_arm_deadline(ack_wait *w);
/* A wait ran out: the rest of the sequence takes only what has arrived. */
void mcu_note_time_out(void);
/* Whether a wait of the current sequence has already run out. */
int mcu_sequence_timed_out(void);

/* Waits for events on fd within w; 0 ready, -1 error (errno), -2 time-out. */
int mcu_wait_port(int fd, short events, ack_wait *w);
/* Whether bytes (or a hang-up) wait in the port right now. */
int mcu_port_has_input(int fd);

/* The port's name in lines: the path the link opened fd by, else the file
 * fd is open on. */
void mcu_port_set_name(int fd, const char *path);
const char *mcu_port_name(int fd);

/* Reads exactly len bytes within w (read_first: try a read before the first
 * wait). 0, -1 on error or hang-up, -2 on time-out; *got bytes read. Prints
 * its line only when report is set. */
int mcu_read_exact(int fd, uint8_t *buf, size_t len, ack_wait *w, size_t *got, int report, int read_first);
/* Writes the pieces whole within w. 0, -1 on error (errno), -2 on time-out;
 * *done bytes written. */
int mcu_write_whole_v(int fd, struct iovec *iov, int iov_count, ack_wait *w, size_t *done);
int mcu_write_whole(int fd, const uint8_t *bytes, size_t len, ack_wait *w, size_t *done);
void mcu_print_write_timeout(size_t done, size_t len);

#pragma GCC visibility pop

#endif /* MELVO_MCU_PORT_H */
