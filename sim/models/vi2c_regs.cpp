/*
 * The register peripheral of the virtual I2C buses.
 */
#include "vi2c_regs.h"
#include "vi2c.h"
#include "vi2c_table.h"

#include <cstring>
#include <mutex>
#include <string>

namespace {

// Serves a bank of byte registers through a pointer that lives on between messages. message()
// moves the pointer as bytes pass, while the get and set calls reach registers directly under the
// same lock and leave it alone.
constexpr int kMax = 8;

struct regdev {
    bool used = false;
    std::string bus;
    uint8_t addr = 0;
    uint8_t pointer = 0;
    uint8_t regs[256] = {};
};

using table = vi2c_table<regdev, kMax>;

int message(void *ctx, int, int read, uint8_t *data, size_t len)
{
    std::lock_guard<std::mutex> lock(table::lock());
    auto &d = *static_cast<regdev *>(ctx);
    size_t i = 0;
    // A one-byte write therefore only moves the pointer, and a following read starts there.
    if (!read && len > 0)
        d.pointer = data[i++];
    for (; i < len; i++) {
        if (read)
            data[i] = d.regs[d.pointer];
        else
            d.regs[d.pointer] = data[i];
        // Writing 0xFF, 0x11, 0x22 fills registers 255 and 0 and leaves the pointer at 1.
        d.pointer = static_cast<uint8_t>(d.pointer + 1);
    }
    return 0;
}

const vi2c_peripheral regs_peripheral = {message};

} // namespace

extern "C" {

int vi2c_regs_attach(const char *bus_path, uint8_t addr)
{
    return table::attach(bus_path, addr, &regs_peripheral, [](regdev &) {});
}

int vi2c_regs_get(const char *bus_path, uint8_t addr, uint8_t reg)
{
    std::lock_guard<std::mutex> lock(table::lock());
    regdev *d = table::find_locked(bus_path, addr);
    // Register values span 0 to 255, so -1 cannot be mistaken for one.
    return d != nullptr ? d->regs[reg] : -1;
}

int vi2c_regs_set(const char *bus_path, uint8_t addr, uint8_t reg, uint8_t value)
{
    std::lock_guard<std::mutex> lock(table::lock());
    regdev *d = table::find_locked(bus_path, addr);
    if (d == nullptr)
        return -1;
    d->regs[reg] = value;
    return 0;
}

} // extern "C"
