/*
 * The virtual olvex radios, plugged in behind the concentrator's multiplexer.
 */
#include "volvex.h"

#include "vboard.h"

#include <cstring>
#include <mutex>

namespace {

// One radio's whole state, guarded by the mutex in radios. Assigning a fresh radio{} is a full
// reset: registers 0, nothing stuck, lock at the first attempt.
struct radio {
    uint8_t regs[VOLVEX_REGISTERS] = {};
    bool stuck[VOLVEX_REGISTERS] = {};
    int lock_after = 1;
    unsigned attempts = 0;
    size_t reads = 0, writes = 0;
};

struct radios {
    std::mutex mx;
    radio r[VOLVEX_RADIOS];
};

radios &R()
{
    // Allocated once and never deleted, so the mutex and the pointers given to the board stay
    // valid until the process ends.
    static radios *r = new radios;
    return *r;
}

bool locked(const radio &r)
{
    // With lock_after 2, attempts 0 and 1 read unlocked and 2 onward locked; a negative value
    // fails both tests. The sign is checked before the cast, which would turn -1 into a huge
    // count.
    return r.lock_after == 0 || (r.lock_after > 0 && r.attempts >= static_cast<unsigned>(r.lock_after));
}

uint8_t read_reg(const radio &r, uint8_t address)
{
    uint8_t v = r.regs[address];
    // The lock bit is computed at each read and replaces the stored one: a stored 0xFF reads 0xFD
    // while unlocked.
    if (address == VOLVEX_LOCK_REGISTER)
        v = static_cast<uint8_t>(locked(r) ? (v | VOLVEX_LOCK_BIT) : (v & ~VOLVEX_LOCK_BIT));
    return v;
}

/* One frame on the bus. A frame of another length than 3 is clocked but
 * means nothing to the radio. */
int answer(void *ctx, const uint8_t *tx, uint8_t *rx, size_t len)
{
    radio &r = *static_cast<radio *>(ctx);
    // Filled before the length check, so frames of other lengths and writes also return idle
    // bytes.
    memset(rx, VOLVEX_MISO_IDLE, len);
    if (len != 3)
        return 0;
    std::lock_guard<std::mutex> lock(R().mx);
    const uint8_t address = tx[1] & 0x7F;
    if ((tx[1] & 0x80) != 0) {
        r.writes++;
        // Counted before the stuck check: an attempt counts even when register 0x00 drops the
        // value.
        if (address == 0x00 && (tx[2] & 0x02) != 0)
            r.attempts++;
        if (!r.stuck[address])
            r.regs[address] = tx[2];
    } else {
        r.reads++;
        rx[2] = read_reg(r, address);
    }
    return 0;
}

// The caller holds mx. An index of 2 or more gives null, which the accessors turn into 0 or no
// action.
radio *pick(unsigned index)
{
    return index < VOLVEX_RADIOS ? &R().r[index] : nullptr;
}

} // namespace

extern "C" {

void volvex_attach(void)
{
    {
        std::lock_guard<std::mutex> lock(R().mx);
        for (radio &r : R().r)
            r = radio{};
    }
    // mx is released before calling into the board.
    for (unsigned i = 0; i < VOLVEX_RADIOS; i++)
        vboard_attach_mux_device(static_cast<uint8_t>(i + 1), answer, &R().r[i]);
}

uint8_t volvex_reg_get(unsigned index, uint8_t address)
{
    std::lock_guard<std::mutex> lock(R().mx);
    radio *r = pick(index);
    return r != nullptr ? read_reg(*r, address & 0x7F) : 0;
}

void volvex_reg_set(unsigned index, uint8_t address, uint8_t value)
{
    // Goes straight to the register file: no write or lock attempt is counted, and a stuck
    // register takes the value too.
    std::lock_guard<std::mutex> lock(R().mx);
    if (radio *r = pick(index))
        r->regs[address & 0x7F] = value;
}

void volvex_lock_after(unsigned index, int attempts)
{
    std::lock_guard<std::mutex> lock(R().mx);
    if (radio *r = pick(index)) {
        r->lock_after = attempts;
        r->attempts = 0;
    }
}

unsigned volvex_lock_attempts(unsigned index)
{
    std::lock_guard<std::mutex> lock(R().mx);
    radio *r = pick(index);
    return r != nullptr ? r->attempts : 0;
}

void volvex_register_stuck(unsigned index, uint8_t address, int stuck)
{
    std::lock_guard<std::mutex> lock(R().mx);
    if (radio *r = pick(index))
        r->stuck[address & 0x7F] = stuck != 0;
}

size_t volvex_reads(unsigned index)
{
    std::lock_guard<std::mutex> lock(R().mx);
    radio *r = pick(index);
    return r != nullptr ? r->reads : 0;
}

size_t volvex_writes(unsigned index)
{
    std::lock_guard<std::mutex> lock(R().mx);
    radio *r = pick(index);
    return r != nullptr ? r->writes : 0;
}

} // extern "C"
