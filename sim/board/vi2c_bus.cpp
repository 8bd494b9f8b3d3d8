/*
 * The messages on a virtual I2C bus: each delivered to the device at its
 * address (or to nobody), logged, and counted in transactions; and the
 * address each open file of the bus's node is bound to.
 */
#include "vi2c_parts.h"
#include "vdev.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vi2c_parts __attribute__((visibility("hidden"))) {

namespace {

void log_message(const bus &b, const i2c_msg &m, int acked)
{
    if (S().log.size() >= VI2C_LOG_LIMIT)
        return;
    vi2c_message rec{};
    snprintf(rec.path, sizeof rec.path, "%.31s", b.path);
    rec.transaction = S().transactions;
    rec.addr = m.addr;
    rec.flags = m.flags;
    rec.len = m.len;
    if (m.buf != nullptr)
        memcpy(rec.data, m.buf, m.len < VI2C_LOG_BYTES ? m.len : VI2C_LOG_BYTES);
    rec.acked = acked;
    S().log.push_back(rec);
}

/* One message on the bus; false when it was not acknowledged. */
bool deliver_locked(bus &b, i2c_msg &m, bool start)
{
    slot *p = m.addr < kAddresses ? &b.peripherals[m.addr] : nullptr;
    bool acked = p != nullptr && p->dev != nullptr;
    if (acked && p->refuse_times != 0) {
        if (p->refuse_after > 0) {
            p->refuse_after--;
        } else {
            if (p->refuse_times > 0)
                p->refuse_times--;
            acked = false;
        }
    }
    bool read = (m.flags & I2C_M_RD) != 0;
    if (read && m.len > 0)
        memset(m.buf, 0xFF, m.len); /* nobody drives SDA: the lines stay high */
    if (acked && p->dev->message != nullptr)
        acked = p->dev->message(p->ctx, start ? 1 : 0, read ? 1 : 0, m.buf, m.len) == 0;
    log_message(b, m, acked ? 1 : 0);
    return acked;
}

} // namespace

/* A read whose length the device chose: its log entry shows what was read. */
void trim_last_logged(const i2c_msg &m)
{
    if (!S().log.empty() && S().log.back().flags == m.flags && S().log.back().len > m.len)
        S().log.back().len = m.len;
}

/* One transaction of messages whose buffers are the bus's own: each after
 * a (repeated) start, one stop at the end. 0, or -1 with the adapter's
 * errno: ENXIO for a message nobody acknowledged, which ends it there. */
int transfer_locked(bus &b, i2c_msg *msgs, unsigned count)
{
    if (b.fault_times != 0) {
        if (b.fault_times > 0)
            b.fault_times--;
        errno = b.fault_error;
        return -1;
    }
    bool ok = true;
    for (unsigned i = 0; i < count && ok; i++)
        ok = deliver_locked(b, msgs[i], i == 0);
    S().transactions++;
    if (!ok) {
        errno = ENXIO;
        return -1;
    }
    return 0;
}

/* The client of the open file this call comes through; nullptr for a call
 * made by path, which takes the bus's last address. With create, a file
 * without one gets the slot used longest ago. */
client *client_of_call(bus &b, bool create)
{
    const unsigned long long file = vdev_current_file();
    if (file == 0)
        return nullptr;
    client *oldest = &b.clients[0];
    for (client &c : b.clients) {
        if (c.file == file) {
            c.used_at = ++b.uses;
            return &c;
        }
        if (c.used_at < oldest->used_at)
            oldest = &c;
    }
    if (!create)
        return nullptr;
    *oldest = client{file, 0, ++b.uses};
    return oldest;
}

/* The address transfers of this call go to: its open file's, which starts
 * at 0 as i2c-dev's client does. */
uint16_t bound_address(bus &b)
{
    if (vdev_current_file() != 0) {
        const client *c = client_of_call(b, false);
        return c != nullptr ? c->addr : 0;
    }
    return static_cast<uint16_t>(b.bound < 0 ? 0 : b.bound);
}

} // namespace vi2c_parts
