/*
 * What the sources of the virtual I2C buses share inside the board: the
 * buses under their one lock, and the pieces one source hands another. Only
 * these sources include this; everything else goes through vi2c.h.
 *
 *   vi2c_bus.cpp    messages on a bus: delivery, the log, the transactions
 *                   and the address each open file is bound to
 *   vi2c_smbus.cpp  I2C_SMBUS requests, as the messages the kernel's
 *                   emulation sends, with their packet error codes
 *   vi2c.cpp        the i2c-dev node (ioctl, I2C_RDWR, read and write) and
 *                   the public vi2c_* calls with their faults
 */
#ifndef MELVO_VI2C_PARTS_H
#define MELVO_VI2C_PARTS_H

#include "vi2c.h"

#include <cstddef>
#include <cstdint>
#include <linux/i2c.h>
#include <mutex>
#include <vector>

namespace vi2c_parts __attribute__((visibility("hidden"))) {

constexpr int kMaxBuses = 8;
constexpr int kAddresses = 128;
constexpr size_t kPathMax = 96;

struct slot {
    const vi2c_peripheral *dev = nullptr;
    void *ctx = nullptr;
    unsigned refuse_after = 0;
    int refuse_times = 0;
};

/* An open file's address, as i2c-dev keeps one client per open file. */
struct client {
    unsigned long long file = 0;
    uint16_t addr = 0;
    unsigned used_at = 0; /* for taking the slot least recently used */
};
constexpr int kClients = 32;

struct bus {
    bool used = false;
    char path[kPathMax] = {};
    slot peripherals[kAddresses] = {};
    int bound = -1; /* the address last bound, by any file */
    client clients[kClients] = {};
    unsigned uses = 0;
    bool pec = false; /* I2C_PEC: SMBus transactions carry a packet error code */
    int fault_error = 0;
    int fault_times = 0;
};

struct state {
    std::mutex mx;
    /* Fixed slots: a descriptor's context stays a valid bus record even when
     * the node is taken away under it. */
    bus buses[kMaxBuses];
    std::vector<vi2c_message> log;
    unsigned transactions = 0;
};

/* Made on first use and never destroyed, like the board: a preloaded board
 * starts from a constructor and must outlive the program's destructors. */
inline state &S()
{
    static state *s = new state;
    return *s;
}

/* The buses (vi2c_bus.cpp); called with S().mx held. */
void trim_last_logged(const i2c_msg &m);
int transfer_locked(bus &b, i2c_msg *msgs, unsigned count);
client *client_of_call(bus &b, bool create);
uint16_t bound_address(bus &b);

/* The SMBus emulation (vi2c_smbus.cpp); called with S().mx held. */
int smbus_locked(bus &b, void *arg);

} // namespace vi2c_parts

#endif /* MELVO_VI2C_PARTS_H */
