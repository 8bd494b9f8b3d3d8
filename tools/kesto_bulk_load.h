/*
 * The kesto's patch image through the MCU in bulk write mode: the writes of
 * kesto_load_pram (patch control on, the 386 words, patch control off, 0xD9)
 * stored in the MCU's bulk buffer and flushed whenever it holds as many
 * records as it takes, so the image costs two exchanges instead of 389.
 * kesto_load_pram cannot run in bulk mode itself: its status and version
 * reads are refused there. Shared by melvoctl and the bring-up benchmark.
 */
#ifndef MELVO_TOOLS_KESTO_BULK_LOAD_H
#define MELVO_TOOLS_KESTO_BULK_LOAD_H

#include "kesto_com.h"
#include "melvo_kesto.h"
#include "melvo_mcu.h"

/* The image's writes only; returns 0, or -1 after the library's lines, with
 * the transport back in single mode and nothing of the image left queued.
 * *exchanges (may be null) counts the flushes that were made. */
inline int kesto_write_pram_bulk(unsigned *exchanges)
{
    unsigned flushes = 0, stored = 0;
    auto queue = [&](uint8_t op, const uint8_t *p, uint16_t n) {
        if (stored == 0 && kesto_com_set_write_mode(1) != 0)
            return -1;
        const int ret = kesto_reg_w(op, p, n);
        stored++;
        if (ret != 0)
            return -1;
        if (stored < SPI_BULK_MAX_RECORDS)
            return 0;
        stored = 0;
        flushes++;
        return kesto_com_flush() == 0 ? 0 : -1;
    };
    const uint8_t on[3] = {0x06, 0x10, 0x10}, off[3] = {0x06, 0x10, 0x00}, none = 0;
    int ret = queue(0x0D, on, 3);
    for (unsigned i = 0; ret == 0 && i < KESTO_PRAM_SIZE; i++) {
        const unsigned address = KESTO_PRAM_ADDRESS + 4 * i;
        const uint8_t p[6] = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                              static_cast<uint8_t>(pram[i] >> 24), static_cast<uint8_t>(pram[i] >> 16),
                              static_cast<uint8_t>(pram[i] >> 8), static_cast<uint8_t>(pram[i])};
        ret = queue(0x0D, p, 6);
    }
    if (ret == 0)
        ret = queue(0x0D, off, 3);
    if (ret == 0)
        ret = queue(0xD9, &none, 0);
    if (stored != 0) {
        /* What is queued goes now, or a later flush by either link would
         * send half an image. */
        flushes++;
        if (kesto_com_flush() != 0)
            ret = -1;
    }
    if (exchanges != nullptr)
        *exchanges = flushes;
    return ret;
}

#endif /* MELVO_TOOLS_KESTO_BULK_LOAD_H */
