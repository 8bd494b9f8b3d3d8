/*
 * melvo_mcu_step: whether the MCU link is in step with the MCU (every byte
 * the MCU sent so far has been read as the answer it was), and the
 * resynchronisation that brings an out-of-step link back before its next
 * request. Used by the MCU rooms and the transports in src/.
 */
#ifndef MELVO_MCU_STEP_H
#define MELVO_MCU_STEP_H

#include <stddef.h>
#include <stdint.h>

#pragma GCC visibility push(hidden)

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Marks the link out of step: the next request resynchronises first. A
 * transport calls it when it refuses an answer's shape, since the answer may
 * not have been the one to its request.
 */
void mcu_link_set_out_of_step(void);
/**
 * Takes the port of a link opened afresh by path: mcu_link_reset(), notes
 * whether the port is non-blocking, so that an acknowledge's payload is read
 * without a wait when it is there already, and names it by path in lines.
 */
void mcu_link_attach(int fd, const char *path);
/** Lets go of the port mcu_link_attach() took, when the link closes. */
void mcu_link_detach(void);

#ifdef __cplusplus
}
#endif

/* The MCU rooms' own. */
void mcu_step_fall_out(void);
/* An acknowledge failed while it was read: header_got bytes of its header
 * arrived, payload_due bytes of its payload are still to come. */
void mcu_step_ack_broken(const uint8_t *header, size_t header_got, size_t payload_due);
/* The look before a request, and the resynchronisation it calls for:
 * 0 when the link is in step. */
int mcu_step_before_request(int fd);
/* A request was cut short after done of its total bytes: its rest is kept
 * for the MCU, and the link is out of step. */
void mcu_step_keep_cut(const uint8_t *header, const uint8_t *payload, size_t done, size_t total);
/* The identity from the first ACK_PING a port gives. */
void mcu_step_learn_identity(const uint8_t *payload);
/* Whether fd is the link's non-blocking port, where a payload is read
 * before it is waited for. */
int mcu_step_reads_at_once(int fd);

/* The next request's id: 0 to 254, never the previous one's. */
uint8_t mcu_step_next_id(void);
/* The request just sent, whose answer is awaited. */
void mcu_step_request_sent(uint8_t id, uint8_t type);
uint8_t mcu_step_request_type(void);
/* Whether an acknowledge (header read, type sound) is a stale or stray one
 * by its id, on an MCU known to echo ids; while the link is still learning
 * whether it does, each answer teaches it. */
int mcu_step_is_stray(const uint8_t *header);
/* 1 when the MCU echoes ids, -1 when it does not, 0 while not known. */
int mcu_step_ids_echoed(void);
/* The MCU's identity (an ACK_PING payload) once known, else null. */
const uint8_t *mcu_step_identity(void);
/* The line for an acknowledge discarded whole. */
void mcu_step_report_discarded(uint8_t type, size_t size);

#pragma GCC visibility pop

#endif /* MELVO_MCU_STEP_H */
