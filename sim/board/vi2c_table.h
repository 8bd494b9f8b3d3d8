/*
 * The devices of one kind on the virtual I2C buses: a fixed table of slots,
 * each a device at an address on a bus, guarded by the kind's own lock
 * (taken inside the bus lock when a message arrives, alone by the kind's
 * accessors). Dev has the fields `used`, `bus` (std::string) and `addr`.
 * Made on first use and never destroyed, like the board itself, so that a
 * preloaded board may attach devices from a constructor.
 */
#ifndef MELVO_VI2C_TABLE_H
#define MELVO_VI2C_TABLE_H

#include "vi2c.h"

#include <cstdint>
#include <mutex>

template <typename Dev, int N>
struct vi2c_table {
    static std::mutex &lock()
    {
        static std::mutex *m = new std::mutex;
        return *m;
    }

    static Dev *slots()
    {
        static Dev *d = new Dev[N];
        return d;
    }

    /* The device at addr on bus, or null; called with lock() held. */
    static Dev *find_locked(const char *bus, uint8_t addr)
    {
        for (int i = 0; bus != nullptr && i < N; i++)
            if (slots()[i].used && slots()[i].addr == addr && slots()[i].bus == bus)
                return &slots()[i];
        return nullptr;
    }

    /* Puts a fresh device (set up by init) at addr on bus, in the slot it
     * had or a free one, and plugs it into the bus. 0 / -1. */
    template <typename Init>
    static int attach(const char *bus, uint8_t addr, const vi2c_peripheral *peripheral, Init init)
    {
        if (bus == nullptr)
            return -1;
        std::unique_lock<std::mutex> held(lock());
        Dev *d = find_locked(bus, addr);
        for (int i = 0; d == nullptr && i < N; i++)
            if (!slots()[i].used)
                d = &slots()[i];
        if (d == nullptr)
            return -1;
        *d = Dev{};
        d->used = true;
        d->bus = bus;
        d->addr = addr;
        init(*d);
        held.unlock();
        if (vi2c_attach(bus, addr, peripheral, d) != 0) {
            held.lock();
            d->used = false;
            return -1;
        }
        return 0;
    }
};

#endif /* MELVO_VI2C_TABLE_H */
