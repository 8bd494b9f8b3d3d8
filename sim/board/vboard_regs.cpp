/*
 * The concentrator's register file behind its SPI bus, the mux that leads
 * each frame to the chip at its target, and the auxiliary radio's bus.
 */
#include "vboard.h"
#include "vboard_parts.h"

#include <cstring>

namespace vboard_parts __attribute__((visibility("hidden"))) {

/* ---------------------------------------------------------------- the concentrator */

/* A register frame: mux target, address high byte (bit 7 = write), low byte,
 * then data for a write, or a dummy byte and the bytes to clock for a read.
 * Bursts run over consecutive addresses. Called with B().mx held. */
int concentrator_frame(const uint8_t *tx, uint8_t *rx, size_t len)
{
    memset(rx, 0, len);
    if (len < 3)
        return kSpiWrongParam;
    unsigned address = static_cast<unsigned>(((tx[1] & 0x7F) << 8) | tx[2]);
    if ((tx[1] & 0x80) != 0) {
        for (size_t i = 3; i < len; i++)
            B().regs[(address + i - 3) & 0xFFFF] = tx[i];
        return kSpiOk;
    }
    for (size_t i = 4; i < len; i++)
        rx[i] = B().regs[(address + i - 4) & 0xFFFF];
    return kSpiOk;
}

/* Frames on the concentrator's bus begin with the mux target: 0 is the
 * concentrator itself, the others are the devices behind its multiplexer.
 * A device that nobody plugged in leaves MISO low. Called with B().mx held. */
int concentrator_bus(const uint8_t *tx, uint8_t *rx, size_t len)
{
    if (len == 0)
        return kSpiWrongParam;
    const spi_route &r = B().mux[tx[0]];
    if (r.dev != nullptr)
        return r.dev(r.ctx, tx, rx, len);
    if (tx[0] == 0)
        return concentrator_frame(tx, rx, len);
    memset(rx, 0, len);
    return kSpiOk;
}

int aux_bus(const uint8_t *tx, uint8_t *rx, size_t len)
{
    if (B().aux.dev != nullptr)
        return B().aux.dev(B().aux.ctx, tx, rx, len);
    memset(rx, 0, len);
    return kSpiOk;
}

int bus_concentrator(void *, const uint8_t *tx, uint8_t *rx, size_t len)
{
    return concentrator_bus(tx, rx, len);
}

} // namespace vboard_parts
