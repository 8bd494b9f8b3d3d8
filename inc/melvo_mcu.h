/*
 * melvo_mcu: the serial protocol between the host and the board's MCU.
 *
 * Every exchange is one request (4-byte header: id, big-endian payload size,
 * type; then the payload) answered by one acknowledge of the same shape whose
 * type is 0x40 plus the request type. SPI transfers travel as records inside a
 * REQ_MULTIPLE_SPI request; while a transport is in bulk mode its records wait
 * in the one process-wide bulk buffer until a flush sends them together.
 *
 * The wait for an acknowledge is bounded: when the MCU has not delivered the
 * whole acknowledge MCU_ACK_TIMEOUT_MS after read_ack first had to wait for
 * it, the exchange fails with one "ERROR:" line. A healthy MCU answers within
 * a few milliseconds; even the largest exchange over a real 115200-baud UART
 * (4200 bytes each way) stays below 0.8 s. A request goes out whole: a short
 * write goes on where it stopped, and a port that takes no more bytes for
 * MCU_ACK_TIMEOUT_MS fails the exchange (bounded on a non-blocking descriptor,
 * as cnx_usb_open leaves the port).
 *
 * An exchange that failed part-way (no acknowledge in time, a hang-up, an
 * acknowledge refused before or while its payload was read, a request only
 * partly written, an answer a transport refused) leaves the link out of
 * step: bytes of that exchange may still come. So do bytes found waiting
 * before a request: nothing is owed to the host before it asks. Before its
 * next request the link resynchronises by itself: it first sends the rest of
 * a request cut short (an MCU waits for whole requests), then a PING, and
 * discards everything up to its ACK_PING, read at an acknowledge boundary
 * and followed by a quiet port; each discarded acknowledge is reported with
 * one "WARNING:" line. If the MCU still does not answer, that request fails
 * ("ERROR: failed to resynchronise with the MCU", then the request's own
 * line) and the next one tries again. A link that never faulted sends
 * exactly its own requests.
 *
 * An ACK_MULTIPLE_SPI must answer every record sent, in order, with the same
 * record ids, types and transfer lengths; otherwise the exchange fails.
 */
#ifndef MELVO_MCU_H
#define MELVO_MCU_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A build may shorten the bound (the fuzz targets wait 1 ms for a silent MCU). */
#ifndef MCU_ACK_TIMEOUT_MS
#define MCU_ACK_TIMEOUT_MS 2000
#endif
/* How long the port must stay quiet after a resynchronising PING's answer
 * before the link counts as back in step. */
#ifndef MCU_QUIET_MS
#define MCU_QUIET_MS 20
#endif

#define MCU_HEADER_SIZE 4
#define MCU_MAX_PAYLOAD_SIZE 4200
#define MCU_PING_PAYLOAD_SIZE 21
#define MCU_STATUS_PAYLOAD_SIZE 6

#define SPI_BULK_BUFFER_SIZE 4096
#define SPI_BULK_MAX_RECORDS 255

/* Request types and their acknowledges (0x40 + request type). */
typedef enum mcu_order {
    REQ_PING = 0x00,
    REQ_GET_STATUS = 0x01,
    REQ_BOOTLOADER_MODE = 0x02,
    REQ_RESET = 0x03,
    REQ_WRITE_GPIO = 0x04,
    REQ_SPI = 0x05,
    REQ_MULTIPLE_SPI = 0x06,

    ACK_PING = 0x40,
    ACK_GET_STATUS = 0x41,
    ACK_BOOTLOADER_MODE = 0x42,
    ACK_RESET = 0x43,
    ACK_WRITE_GPIO = 0x44,
    ACK_SPI = 0x45,
    ACK_MULTIPLE_SPI = 0x46
} mcu_order;

/* SPI request record kinds (byte 1 of a record). */
typedef enum spi_record_type {
    SPI_RECORD_TRANSFER = 1,
    SPI_RECORD_RMW = 2
} spi_record_type;

/* SPI status of one acknowledge record (byte 2). */
typedef enum spi_status {
    SPI_STATUS_OK = 0,
    SPI_STATUS_FAIL = 1,
    SPI_STATUS_WRONG_PARAM = 2,
    SPI_STATUS_TIMEOUT = 3
} spi_status;

/* Identity of the MCU, decoded from the 21-byte ACK_PING payload. */
typedef struct mcu_ping_reply {
    uint32_t word_0;
    uint32_t word_1;
    uint32_t word_2;
    char version[10]; /* 9 characters and a terminating zero */
} mcu_ping_reply;

/* Status of the MCU, decoded from the 6-byte ACK_GET_STATUS payload. */
typedef struct mcu_status_reply {
    uint32_t sys_time;
    float temperature; /* degrees Celsius */
} mcu_status_reply;

/* Records waiting to be sent as one REQ_MULTIPLE_SPI request. */
typedef struct spi_req_bulk {
    uint16_t used;  /* bytes queued */
    uint8_t count;  /* records queued, at most 255 */
    uint8_t bytes[SPI_BULK_BUFFER_SIZE];
} spi_req_bulk;

/* One exchange's halves. read_ack returns the payload bytes read, or -1. */
int write_req(int fd, uint8_t type, const uint8_t *payload, uint16_t size);
int read_ack(int fd, uint8_t *header, uint8_t *payload, size_t capacity);

/* Decoders of a received acknowledge (header and payload as read_ack left
 * them). The payload size is taken from the header: a payload shorter than
 * what a decoder reads is refused. */
int decode_ack_ping(const uint8_t *header, const uint8_t *payload, mcu_ping_reply *reply);
int decode_ack_bootloader_mode(const uint8_t *header);
int decode_ack_get_status(const uint8_t *header, const uint8_t *payload, mcu_status_reply *status);
int decode_ack_gpio_access(const uint8_t *header, const uint8_t *payload, uint8_t *status);
int decode_ack_spi_access(const uint8_t *header, const uint8_t *payload);
int decode_ack_spi_bulk(const uint8_t *header, const uint8_t *payload);

/* Complete request/acknowledge exchanges. */
int mcu_ping(int fd, mcu_ping_reply *reply);
int mcu_get_status(int fd, mcu_status_reply *status);
int mcu_boot(int fd);
int mcu_gpio_write(int fd, uint8_t port, uint8_t pin, uint8_t value);
/* Sends size bytes of request records; the acknowledge records overwrite
 * them in place (an acknowledge is never longer than its request). A size
 * above MCU_MAX_PAYLOAD_SIZE is refused before any byte of records is read. */
int mcu_spi_write(int fd, uint8_t *records, size_t size);
/* Whether the link is out of step (1) and will resynchronise before its next
 * request; mcu_link_reset forgets it, for a port opened afresh. A transport
 * that refuses an answer's shape sets it: the answer may not have been ours. */
int mcu_link_out_of_step(void);
void mcu_link_reset(void);
void mcu_link_set_out_of_step(void);
/* The port of a link opened afresh (mcu_link_reset, and whether the port is
 * non-blocking, so that an acknowledge's payload is read without a wait
 * when it is there already); detach when it closes. */
void mcu_link_attach(int fd);
void mcu_link_detach(void);

/* The exchanges between begin and end are one sequence (an open, a close):
 * no wait within it runs past two bounds from its start, and once one of its
 * waits has timed out, the later ones take only what has already arrived.
 * Sequences nest; each request operation is one by itself. */
void mcu_sequence_begin(void);
void mcu_sequence_end(void);

/* Header of the last acknowledge read by a request operation (its payload
 * size tells how many bytes of the caller's area the MCU filled). */
const uint8_t *mcu_ack_header(void);

/* The process-wide bulk buffer. A record that would not fit (255 records
 * queued, or more than SPI_BULK_BUFFER_SIZE bytes in all) is refused before
 * any byte of it is read, and the buffer is left unchanged. A flush empties
 * the buffer whether or not the exchange succeeded. */
int mcu_spi_store(const uint8_t *records, uint16_t size);
int mcu_spi_flush(int fd);

/* The transports that share the bulk buffer. Each stores its records under
 * its name; a failed flush, by either, counts the records of each that it
 * dropped as lost for that one, to be taken (and so reported) by its next
 * flush. */
typedef enum mcu_bulk_owner {
    MCU_BULK_CNX = 0,
    MCU_BULK_KESTO = 1,
    MCU_BULK_OWNERS = 2
} mcu_bulk_owner;
int mcu_spi_store_for(mcu_bulk_owner owner, const uint8_t *records, uint16_t size);
/* Records the owner stored that wait in the buffer. */
unsigned int mcu_spi_queued_for(mcu_bulk_owner owner);
/* Records of the owner that failed flushes dropped since it last asked. */
unsigned int mcu_spi_take_lost(mcu_bulk_owner owner);
int spi_req_bulk_insert(spi_req_bulk *bulk, const uint8_t *records, uint16_t size);
/* Read-only view of the bulk buffer, for diagnostics and tests. */
const spi_req_bulk *mcu_spi_bulk_buffer(void);

/* Names and header accessors (0 for a null header). */
const char *cmd_get_str(uint8_t type);
uint8_t cmd_get_id(const uint8_t *header);
uint16_t cmd_get_size(const uint8_t *header);
uint8_t cmd_get_type(const uint8_t *header);
const char *spi_status_get_str(uint8_t status);

/* Big-endian 4-byte values to host values (0 for a null pointer). */
uint32_t bytes_be_to_uint32_le(const uint8_t *bytes);
int32_t bytes_be_to_int32_le(const uint8_t *bytes);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_MCU_H */
