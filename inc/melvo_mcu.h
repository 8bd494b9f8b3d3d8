/**
 * @file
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

#include "melvo_export.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A build may shorten the bound (the fuzz targets wait 1 ms for a silent MCU). */
#ifndef MCU_ACK_TIMEOUT_MS
/** Bound, in milliseconds, of the wait for an acknowledge and of a stalled
 * write (see the description of the header). */
#define MCU_ACK_TIMEOUT_MS 2000
#endif
#ifndef MCU_QUIET_MS
/** How long (ms) the port must stay quiet after a resynchronising PING's
 * answer before the link counts as back in step. */
#define MCU_QUIET_MS 20
#endif

/** Bytes of a request or acknowledge header: id, size (big-endian), type. */
#define MCU_HEADER_SIZE 4
/** Largest payload of one request or acknowledge. */
#define MCU_MAX_PAYLOAD_SIZE 4200
/** Payload bytes of an ACK_PING: three words and the version text. */
#define MCU_PING_PAYLOAD_SIZE 21
/** Payload bytes of an ACK_GET_STATUS: system time and temperature. */
#define MCU_STATUS_PAYLOAD_SIZE 6

/** Bytes the bulk buffer holds. */
#define SPI_BULK_BUFFER_SIZE 4096
/** Records the bulk buffer holds. */
#define SPI_BULK_MAX_RECORDS 255

/* Request types and their acknowledges (0x40 + request type). */
/** Request types and their acknowledges (0x40 + request type). */
typedef enum mcu_order {
    REQ_PING = 0x00,            /**< identity and firmware version */
    REQ_GET_STATUS = 0x01,      /**< system time and temperature */
    REQ_BOOTLOADER_MODE = 0x02, /**< restart into the bootloader */
    REQ_RESET = 0x03,           /**< reset of the MCU */
    REQ_WRITE_GPIO = 0x04,      /**< set one GPIO pin: port, pin, value */
    REQ_SPI = 0x05,             /**< one SPI transfer */
    REQ_MULTIPLE_SPI = 0x06,    /**< SPI request records, answered record by record */

    ACK_PING = 0x40,            /**< answers REQ_PING */
    ACK_GET_STATUS = 0x41,      /**< answers REQ_GET_STATUS */
    ACK_BOOTLOADER_MODE = 0x42, /**< answers REQ_BOOTLOADER_MODE */
    ACK_RESET = 0x43,           /**< answers REQ_RESET */
    ACK_WRITE_GPIO = 0x44,      /**< answers REQ_WRITE_GPIO */
    ACK_SPI = 0x45,             /**< answers REQ_SPI */
    ACK_MULTIPLE_SPI = 0x46     /**< answers REQ_MULTIPLE_SPI */
} mcu_order;

/* SPI request record kinds (byte 1 of a record). */
/** SPI request record kinds (byte 1 of a record). */
typedef enum spi_record_type {
    SPI_RECORD_TRANSFER = 1, /**< a transfer: big-endian length, then the bytes */
    SPI_RECORD_RMW = 2       /**< a read-modify-write: address, mask, bits */
} spi_record_type;

/* SPI status of one acknowledge record (byte 2). */
/** SPI status of one acknowledge record (byte 2). */
typedef enum spi_status {
    SPI_STATUS_OK = 0,          /**< the transfer was made */
    SPI_STATUS_FAIL = 1,        /**< the transfer failed */
    SPI_STATUS_WRONG_PARAM = 2, /**< the MCU refused the record */
    SPI_STATUS_TIMEOUT = 3      /**< the transfer timed out */
} spi_status;

/* Identity of the MCU, decoded from the 21-byte ACK_PING payload. */
/** Identity of the MCU, decoded from the 21-byte ACK_PING payload. */
typedef struct mcu_ping_reply {
    uint32_t word_0;  /**< first word of the MCU's unique identity */
    uint32_t word_1;  /**< second word of the identity */
    uint32_t word_2;  /**< third word of the identity */
    char version[10]; /**< firmware version: 9 characters and a terminating zero */
} mcu_ping_reply;

/* Status of the MCU, decoded from the 6-byte ACK_GET_STATUS payload. */
/** Status of the MCU, decoded from the 6-byte ACK_GET_STATUS payload. */
typedef struct mcu_status_reply {
    uint32_t sys_time; /**< the MCU's system time */
    float temperature; /**< degrees Celsius, in steps of 0.01 */
} mcu_status_reply;

/* Records waiting to be sent as one REQ_MULTIPLE_SPI request. */
/** Records waiting to be sent as one REQ_MULTIPLE_SPI request. */
typedef struct spi_req_bulk {
    uint16_t used;  /**< bytes queued */
    uint8_t count;  /**< records queued, at most 255 */
    uint8_t bytes[SPI_BULK_BUFFER_SIZE]; /**< the records, back to back */
} spi_req_bulk;

/* One exchange's halves. read_ack returns the payload bytes read, or -1. */
/**
 * Sends one request whole: a 4-byte header (a random id from 0 to 254, the
 * big-endian size, @p type), then the payload.
 *
 * A link out of step resynchronises first (see the description of the
 * header). A short write goes on where it stopped.
 *
 * @param fd      the MCU's serial port.
 * @param type    request type, one of #mcu_order.
 * @param payload the @p size bytes; may be null when @p size is 0.
 * @param size    payload bytes, at most #MCU_MAX_PAYLOAD_SIZE.
 * @return 0, or -1. Refused before the header goes out: a size above the
 *         limit ("ERROR: payload size exceeds maximum transfer size (req:N,
 *         max:4200)"), a null payload with a size ("ERROR: invalid
 *         payload"), a resynchronisation that failed ("ERROR: failed to
 *         resynchronise with the MCU"). A write that stopped ("ERROR: MCU
 *         serial port took no more bytes within 2000 ms (N of M bytes
 *         written)", then "ERROR: failed to write command header to com
 *         port" or "... payload ...") leaves the link out of step once a byte
 *         went out.
 */
MELVO_API int write_req(int fd, uint8_t type, const uint8_t *payload, uint16_t size);
/**
 * Reads one acknowledge: its header, completed when it comes in pieces, then
 * its payload, each within #MCU_ACK_TIMEOUT_MS.
 *
 * @param fd       the MCU's serial port.
 * @param header   receives the #MCU_HEADER_SIZE header bytes; null is
 *                 refused.
 * @param payload  receives the payload; may be null when none is expected.
 * @param capacity bytes @p payload holds (0 when it is null).
 * @return the payload bytes read (0 for none), or -1 with its line: "ERROR:
 *         no ACK from the MCU within 2000 ms", "ERROR: MCU serial port hung
 *         up during an ACK (N of M bytes read)", "ERROR: received wrong ACK
 *         type (0xNN)" (not an acknowledge type), "ERROR: not enough memory
 *         to store all data (N)" (a payload above @p capacity, left unread).
 *         Every failure leaves the link out of step: the next request
 *         resynchronises first.
 */
MELVO_API int read_ack(int fd, uint8_t *header, uint8_t *payload, size_t capacity);

/* Decoders of a received acknowledge (header and payload as read_ack left
 * them). The payload size is taken from the header: a payload shorter than
 * what a decoder reads is refused. */
/**
 * Decodes an ACK_PING: the three identity words and the version text.
 *
 * @param header  the acknowledge's header, as read_ack() left it.
 * @param payload its payload.
 * @param reply   receives the identity.
 * @return 0, or -1 with "ERROR: invalid parameter" (a null pointer), "ERROR:
 *         wrong ACK type for PING (expected:0x40, got 0xNN)" or "ERROR:
 *         decode_ack_ping: ACK payload too short (got N bytes, need 21)";
 *         @p reply is written only on success.
 */
MELVO_API int decode_ack_ping(const uint8_t *header, const uint8_t *payload, mcu_ping_reply *reply);
/**
 * Checks that an acknowledge is an ACK_BOOTLOADER_MODE.
 *
 * @param header the acknowledge's header.
 * @return 0, or -1 with "ERROR: invalid parameter" or the wrong-type line.
 */
MELVO_API int decode_ack_bootloader_mode(const uint8_t *header);
/**
 * Decodes an ACK_GET_STATUS: the big-endian system time and the temperature
 * in signed hundredths of a degree.
 *
 * @param header  the acknowledge's header.
 * @param payload its payload.
 * @param status  receives the status.
 * @return 0, or -1 with "ERROR: invalid parameter", the wrong-type line or
 *         the payload-too-short line (need 6); @p status is written only on
 *         success.
 */
MELVO_API int decode_ack_get_status(const uint8_t *header, const uint8_t *payload, mcu_status_reply *status);
/**
 * Decodes an ACK_WRITE_GPIO: its one status byte, 0 when the pin was set.
 *
 * @param header  the acknowledge's header.
 * @param payload its payload.
 * @param status  receives the status byte.
 * @return 0, or -1 with "ERROR: invalid parameter", the wrong-type line or
 *         the payload-too-short line (need 1).
 */
MELVO_API int decode_ack_gpio_access(const uint8_t *header, const uint8_t *payload, uint8_t *status);
/**
 * Checks that an acknowledge is an ACK_SPI.
 *
 * @param header  the acknowledge's header.
 * @param payload its payload (not read; must not be null).
 * @return 0, or -1 with "ERROR: invalid parameter" or the wrong-type line.
 */
MELVO_API int decode_ack_spi_access(const uint8_t *header, const uint8_t *payload);
/**
 * Checks every record of an ACK_MULTIPLE_SPI: each whole within the
 * received bytes, of a known kind, with status #SPI_STATUS_OK.
 *
 * @param header  the acknowledge's header; its size says how many payload
 *                bytes are looked at.
 * @param payload its payload.
 * @return 0, or -1 with "ERROR: invalid parameter", the wrong-type line, or
 *         one line naming the record: "ERROR: decode_ack_spi_bulk: SPI
 *         request ID cut short (N of M bytes)", "... wrong type for SPI
 *         request ID (0xNN)", "... SPI request ID failed with S - NAME".
 */
MELVO_API int decode_ack_spi_bulk(const uint8_t *header, const uint8_t *payload);

/* Complete request/acknowledge exchanges. */
/**
 * Pings the MCU: a REQ_PING and its ACK_PING, decoded. The first identity a
 * port answers with is the one its resynchronisations look for.
 *
 * @param fd    the MCU's serial port.
 * @param reply receives the identity; null is refused without a line.
 * @return 0, or -1 after the lower lines with "ERROR: failed to write PING
 *         request", "ERROR: failed to read PING ack" or "ERROR: invalid PING
 *         ack" (which also leaves the link out of step).
 */
MELVO_API int mcu_ping(int fd, mcu_ping_reply *reply);
/**
 * Reads the MCU's status: a REQ_GET_STATUS and its acknowledge, decoded.
 *
 * @param fd     the MCU's serial port.
 * @param status receives the status; null is refused without a line.
 * @return 0, or -1 with "ERROR: failed to write GET_STATUS request", "ERROR:
 *         failed to read GET_STATUS ack" or "ERROR: invalid GET_STATUS ack".
 */
MELVO_API int mcu_get_status(int fd, mcu_status_reply *status);
/**
 * Asks the MCU to restart into its bootloader (REQ_BOOTLOADER_MODE); the
 * acknowledge must carry no payload.
 *
 * @param fd the MCU's serial port.
 * @return 0, or -1 with "ERROR: failed to write BOOTLOADER_MODE request",
 *         "ERROR: failed to read BOOTLOADER_MODE ack" or "ERROR: invalid
 *         BOOTLOADER_MODE ack".
 */
MELVO_API int mcu_boot(int fd);
/**
 * Sets one of the MCU's GPIO pins (REQ_WRITE_GPIO).
 *
 * @param fd    the MCU's serial port.
 * @param port  GPIO port.
 * @param pin   pin of the port.
 * @param value 0 or 1.
 * @return 0, or -1 with "ERROR: failed to write REQ_WRITE_GPIO request",
 *         the read's own line, "ERROR: invalid REQ_WRITE_GPIO ack", or
 *         "ERROR: Failed to write GPIO (port:P id:I value:V)" when the MCU
 *         answered a non-zero status.
 */
MELVO_API int mcu_gpio_write(int fd, uint8_t port, uint8_t pin, uint8_t value);
/* Sends size bytes of request records; the acknowledge records overwrite
 * them in place (an acknowledge is never longer than its request). A size
 * above MCU_MAX_PAYLOAD_SIZE is refused before any byte of records is read. */
/**
 * Sends request records as one REQ_MULTIPLE_SPI exchange; the acknowledge's
 * records are read into @p records in place.
 *
 * @param fd      the MCU's serial port.
 * @param records the records; on success they hold the acknowledge's
 *                records. Null is
 *                refused without a line.
 * @param size    bytes of records, at most #MCU_MAX_PAYLOAD_SIZE; a larger
 *                size is refused before a record is read, with "ERROR:
 *                payload size exceeds maximum transfer size (req:N,
 *                max:4200)" and the request line.
 * @return 0, or -1 with "ERROR: failed to write REQ_MULTIPLE_SPI request",
 *         "ERROR: failed to read REQ_MULTIPLE_SPI ack", or "ERROR: invalid
 *         REQ_MULTIPLE_SPI ack" after the decoder's line or "ERROR:
 *         mcu_spi_write: ACK_MULTIPLE_SPI answers N of M SPI requests" (an
 *         acknowledge that leaves a record out, reorders them or adds one;
 *         the link is then out of step). After a failure @p records may hold
 *         acknowledge bytes.
 */
MELVO_API int mcu_spi_write(int fd, uint8_t *records, size_t size);
/* Whether the link is out of step (1) and will resynchronise before its next
 * request; mcu_link_reset forgets it, for a port opened afresh. A transport
 * that refuses an answer's shape sets it: the answer may not have been ours. */
/**
 * @return 1 when the link is out of step and resynchronises before its next
 *         request, else 0.
 */
MELVO_API int mcu_link_out_of_step(void);
/**
 * Forgets the link's resynchronisation state and the MCU's identity, for a
 * port opened afresh (cnx_usb_open() calls it).
 */
MELVO_API void mcu_link_reset(void);

/* The process-wide bulk buffer. A record that would not fit (255 records
 * queued, or more than SPI_BULK_BUFFER_SIZE bytes in all) is refused before
 * any byte of it is read, and the buffer is left unchanged. A flush empties
 * the buffer whether or not the exchange succeeded. */
/**
 * Appends records to the process-wide bulk buffer, to be sent by
 * mcu_spi_flush().
 *
 * @param records the records; null is refused without a line.
 * @param size    their bytes.
 * @return 0, or -1 as spi_req_bulk_insert(); the buffer is then unchanged.
 */
MELVO_API int mcu_spi_store(const uint8_t *records, uint16_t size);
/**
 * Sends the bulk buffer as one REQ_MULTIPLE_SPI exchange (mcu_spi_write())
 * and empties it, whether or not the exchange succeeded.
 *
 * @param fd the MCU's serial port.
 * @return 0, or -1 with "ERROR: mcu_spi_flush: failed to write SPI requests
 *         to MCU" after the exchange's lines; the stored records are gone.
 */
MELVO_API int mcu_spi_flush(int fd);

/**
 * Appends records to a bulk buffer.
 *
 * @param bulk    the buffer; null is refused without a line.
 * @param records the records; null is refused without a line.
 * @param size    their bytes.
 * @return 0, or -1 with "ERROR: cannot insert a new SPI request in bulk
 *         buffer - too many requests" (#SPI_BULK_MAX_RECORDS records
 *         queued) or "... - buffer full" (more than #SPI_BULK_BUFFER_SIZE
 *         bytes in all); nothing of @p records is read then.
 */
MELVO_API int spi_req_bulk_insert(spi_req_bulk *bulk, const uint8_t *records, uint16_t size);
/* Read-only view of the bulk buffer, for diagnostics and tests. */
/**
 * @return the process-wide bulk buffer, read only.
 */
MELVO_API const spi_req_bulk *mcu_spi_bulk_buffer(void);
/**
 * How many more transfer records the bulk buffer takes now, each clocking
 * out @p transfer_len bytes on the SPI bus (a record of 5 + @p transfer_len
 * bytes): the smaller of the records and the bytes it has room for.
 *
 * @param transfer_len bytes each record transfers.
 * @return the records that still fit, 0 when the next would be refused.
 */
MELVO_API unsigned int mcu_spi_bulk_room(uint16_t transfer_len);

/* Names and header accessors (0 for a null header). */
/**
 * @param type a request type.
 * @return its name, such as "REQ_PING", or "UNKNOWN" (acknowledge types
 *         included).
 */
MELVO_API const char *cmd_get_str(uint8_t type);
/**
 * @param header a request or acknowledge header, or null.
 * @return its id byte, or 0 for a null header.
 */
MELVO_API uint8_t cmd_get_id(const uint8_t *header);
/**
 * @param header a request or acknowledge header, or null.
 * @return its big-endian payload size, or 0 for a null header.
 */
MELVO_API uint16_t cmd_get_size(const uint8_t *header);
/**
 * @param header a request or acknowledge header, or null.
 * @return its type byte, or 0 for a null header.
 */
MELVO_API uint8_t cmd_get_type(const uint8_t *header);
/**
 * @param status the status byte of an acknowledge record.
 * @return its name, such as "SPI_STATUS_OK", or "SPI_STATUS_UNKNOWN".
 */
MELVO_API const char *spi_status_get_str(uint8_t status);

/* Big-endian 4-byte values to host values (0 for a null pointer). */
/**
 * @param bytes four bytes, most significant first, or null.
 * @return their value, or 0 for null.
 */
MELVO_API uint32_t bytes_be_to_uint32_le(const uint8_t *bytes);
/**
 * @param bytes four bytes, most significant first, or null.
 * @return their value as a signed 32-bit number, or 0 for null.
 */
MELVO_API int32_t bytes_be_to_int32_le(const uint8_t *bytes);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_MCU_H */
