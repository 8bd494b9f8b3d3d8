/*
 * melvo_txpkt: time on air of a downlink record, for the just-in-time queue.
 */
#include "melvo_log_print.h"
#include "melvo_txpkt.h"

#include <stdio.h>

#include "melvo_aux.h"

uint32_t cnx_time_on_air(const cnx_tx_packet *packet)
{
    if (packet == NULL) {
        return 0;
    }
    /* The radio's length field is one byte: a longer record is no vanta
     * packet at all, and the send will refuse it. Reserving nothing for it
     * keeps it from blocking the schedule for a downlink that never goes out. */
    if (packet->size > CNX_TX_PAYLOAD_MAX) {
        melvo_printf("ERROR: %s: payload size %u above %u\n", __func__, (unsigned)packet->size,
               (unsigned)CNX_TX_PAYLOAD_MAX);
        return 0;
    }
    uint32_t us = vanta_packet_time_on_air(packet->bandwidth, packet->datarate, packet->coderate,
                                           packet->preamble, packet->no_header ? 1 : 0,
                                           packet->no_crc ? 1 : 0, (uint8_t)packet->size, NULL,
                                           NULL, NULL);
    /* Round up: the queue must never reserve less air time than the packet
     * really takes, or a neighbour could be scheduled into its tail. */
    return us / 1000 + (us % 1000 != 0 ? 1 : 0);
}
