/**
 * @file
 * melvo_txpkt: the downlink record handed to the just-in-time queue, and its
 * time on air.
 *
 * The forwarding program owns the real record and the function; this is the
 * stand-in that libmelvo ships so that the queue can be built and used on its
 * own. A forwarder with its own record puts its own melvo_txpkt.h ahead of
 * this one on the include path when it builds dlsched, and links its own
 * cnx_time_on_air. The queue relies only on `count_us` and `send_mode` and
 * copies the rest of the record untouched.
 */
#ifndef MELVO_TXPKT_H
#define MELVO_TXPKT_H

#include "melvo_export.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Largest payload a vanta packet can carry. */
#define CNX_TX_PAYLOAD_MAX 255

/** One downlink: when to send it, its modulation and its payload. */
typedef struct cnx_tx_packet {
    uint32_t count_us;   /**< concentrator counter value at which to send */
    uint8_t send_mode;   /**< the queue sets 1 when it chose count_us itself */
    uint8_t bandwidth;   /**< bandwidth code: 4 = 125 kHz, 5 = 250 kHz, 6 = 500 kHz */
    uint32_t datarate;   /**< spreading factor, 5 to 12 */
    uint8_t coderate;    /**< coding rate code, 1 to 4 */
    uint16_t preamble;   /**< preamble length in symbols */
    bool no_crc;         /**< no payload CRC */
    bool no_header;      /**< implicit header */
    uint16_t size;       /**< payload bytes, at most CNX_TX_PAYLOAD_MAX */
    uint8_t payload[256]; /**< the payload bytes */
} cnx_tx_packet;

/* Time on air of the downlink in whole milliseconds, rounded up, from its
 * modulation fields. 0 when the record cannot be sent as a vanta packet: a
 * modulation field out of range (reported by vanta_packet_time_on_air) or a
 * size above CNX_TX_PAYLOAD_MAX (reported here). */
/**
 * Time on air of the downlink in whole milliseconds, rounded up, from its
 * modulation fields (vanta_packet_time_on_air()).
 *
 * @param packet the downlink; null gives 0 without a line.
 * @return the milliseconds, or 0 when the record cannot be sent as a vanta
 *         packet: a modulation field out of range (the line of
 *         vanta_packet_time_on_air()) or a size above #CNX_TX_PAYLOAD_MAX
 *         ("ERROR: cnx_time_on_air: payload size N above 255").
 */
MELVO_API uint32_t cnx_time_on_air(const cnx_tx_packet *packet);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_TXPKT_H */
