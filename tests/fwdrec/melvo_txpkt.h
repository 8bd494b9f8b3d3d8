/* A forwarder's own downlink record, laid out its own way, as the queue
 * meets it when the forwarder builds dlsched with this header first on the
 * include path. */
#ifndef MELVO_TXPKT_H
#define MELVO_TXPKT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cnx_tx_packet {
    uint8_t rf_chain;
    uint8_t payload[64];
    uint16_t size;
    uint8_t send_mode;
    uint64_t tag;
    uint32_t count_us;
    uint32_t airtime_ms; /* the forwarder works it out when it builds the record */
} cnx_tx_packet;

uint32_t cnx_time_on_air(const cnx_tx_packet *packet);

#ifdef __cplusplus
}
#endif

#endif
