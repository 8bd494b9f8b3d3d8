/*
 * The virtual I2C buses behind declared i2c-dev nodes.
 */
#include "vi2c.h"
#include "vdev.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <mutex>
#include <vector>

namespace {

constexpr int kMaxBuses = 8;
constexpr int kAddresses = 128;
constexpr size_t kPathMax = 96;
/* The kernel's own bounds on an I2C_RDWR request. */
constexpr unsigned kMaxMessages = 42; /* I2C_RDWR_IOCTL_MAX_MSGS */
constexpr unsigned kMaxMessageLen = 8192;

struct slot {
    const vi2c_peripheral *dev = nullptr;
    void *ctx = nullptr;
    unsigned refuse_after = 0;
    int refuse_times = 0;
};

struct bus {
    bool used = false;
    char path[kPathMax] = {};
    slot peripherals[kAddresses] = {};
    int bound = -1;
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
state &S()
{
    static state *s = new state;
    return *s;
}

bus *find_locked(const char *path)
{
    if (path == nullptr)
        return nullptr;
    for (bus &b : S().buses)
        if (b.used && strcmp(b.path, path) == 0)
            return &b;
    return nullptr;
}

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

int rdwr_locked(bus &b, void *arg)
{
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    auto *req = static_cast<i2c_rdwr_ioctl_data *>(arg);
    if (req->msgs == nullptr || req->nmsgs == 0 || req->nmsgs > kMaxMessages) {
        errno = EINVAL;
        return -1;
    }
    for (unsigned i = 0; i < req->nmsgs; i++) {
        if (req->msgs[i].len > kMaxMessageLen) {
            errno = EINVAL;
            return -1;
        }
        if (req->msgs[i].len > 0 && req->msgs[i].buf == nullptr) {
            errno = EFAULT;
            return -1;
        }
    }
    if (b.fault_times != 0) {
        if (b.fault_times > 0)
            b.fault_times--;
        errno = b.fault_error;
        return -1;
    }
    /* As the kernel does, the messages travel in copies, and read data goes
     * back to the caller only when the whole transaction went through. */
    std::vector<std::vector<uint8_t>> copies(req->nmsgs);
    bool ok = true;
    for (unsigned i = 0; i < req->nmsgs && ok; i++) {
        i2c_msg m = req->msgs[i];
        copies[i].assign(m.len, 0);
        if (m.len > 0 && (m.flags & I2C_M_RD) == 0)
            memcpy(copies[i].data(), m.buf, m.len);
        m.buf = copies[i].data();
        ok = deliver_locked(b, m, i == 0);
    }
    S().transactions++;
    if (!ok) {
        errno = ENXIO;
        return -1;
    }
    for (unsigned i = 0; i < req->nmsgs; i++)
        if ((req->msgs[i].flags & I2C_M_RD) != 0 && req->msgs[i].len > 0)
            memcpy(req->msgs[i].buf, copies[i].data(), req->msgs[i].len);
    return static_cast<int>(req->nmsgs);
}

int i2cdev_ioctl(void *ctx, const char *, unsigned long request, void *arg)
{
    std::lock_guard<std::mutex> lock(S().mx);
    bus &b = *static_cast<bus *>(ctx);
    if (!b.used) {
        errno = ENODEV;
        return -1;
    }
    const auto value = reinterpret_cast<uintptr_t>(arg);
    switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
        if (value > 0x7F) {
            errno = EINVAL;
            return -1;
        }
        b.bound = static_cast<int>(value);
        return 0;
    case I2C_TENBIT:
        if (value != 0) {
            errno = EINVAL; /* an adapter without 10-bit addressing */
            return -1;
        }
        return 0;
    case I2C_FUNCS:
        if (arg == nullptr) {
            errno = EFAULT;
            return -1;
        }
        *static_cast<unsigned long *>(arg) = I2C_FUNC_I2C;
        return 0;
    case I2C_RETRIES:
    case I2C_TIMEOUT:
        return 0;
    case I2C_RDWR:
        return rdwr_locked(b, arg);
    default:
        errno = ENOTTY;
        return -1;
    }
}

const vdev_ops i2cdev_ops = {i2cdev_ioctl};

} // namespace

extern "C" {

int vi2c_declare_bus(const char *path)
{
    if (path == nullptr || strlen(path) >= kPathMax)
        return -1;
    std::unique_lock<std::mutex> lock(S().mx);
    bus *b = find_locked(path);
    for (int i = 0; b == nullptr && i < kMaxBuses; i++)
        if (!S().buses[i].used)
            b = &S().buses[i];
    if (b == nullptr)
        return -1;
    *b = bus{};
    b->used = true;
    b->bound = -1;
    strcpy(b->path, path);
    lock.unlock();
    if (vdev_declare(path, &i2cdev_ops, b) != 0) {
        lock.lock();
        b->used = false;
        return -1;
    }
    return 0;
}

void vi2c_forget_bus(const char *path)
{
    if (path == nullptr)
        return;
    vdev_forget(path);
    std::lock_guard<std::mutex> lock(S().mx);
    if (bus *b = find_locked(path))
        b->used = false;
}

void vi2c_forget_all(void)
{
    std::lock_guard<std::mutex> lock(S().mx);
    for (bus &b : S().buses) {
        if (b.used)
            vdev_forget(b.path);
        b.used = false;
    }
    /* Nothing of the buses outlives them: the next board starts with an
     * empty log and its transactions counted from 0. */
    S().log.clear();
    S().transactions = 0;
}

int vi2c_attach(const char *path, uint8_t addr, const vi2c_peripheral *dev, void *ctx)
{
    std::lock_guard<std::mutex> lock(S().mx);
    bus *b = find_locked(path);
    if (b == nullptr || dev == nullptr || addr >= kAddresses)
        return -1;
    b->peripherals[addr] = slot{dev, ctx, 0, 0};
    return 0;
}

void vi2c_detach(const char *path, uint8_t addr)
{
    std::lock_guard<std::mutex> lock(S().mx);
    bus *b = find_locked(path);
    if (b != nullptr && addr < kAddresses)
        b->peripherals[addr] = slot{};
}

int vi2c_bound_address(const char *path)
{
    std::lock_guard<std::mutex> lock(S().mx);
    bus *b = find_locked(path);
    return b != nullptr ? b->bound : -1;
}

size_t vi2c_message_count(void)
{
    std::lock_guard<std::mutex> lock(S().mx);
    return S().log.size();
}

int vi2c_message_get(size_t index, vi2c_message *out)
{
    std::lock_guard<std::mutex> lock(S().mx);
    if (out == nullptr || index >= S().log.size())
        return -1;
    *out = S().log[index];
    return 0;
}

unsigned vi2c_transaction_count(void)
{
    std::lock_guard<std::mutex> lock(S().mx);
    return S().transactions;
}

void vi2c_clear_log(void)
{
    std::lock_guard<std::mutex> lock(S().mx);
    S().log.clear();
    S().transactions = 0;
}

void vi2c_refuse(const char *path, uint8_t addr, unsigned after, int times)
{
    std::lock_guard<std::mutex> lock(S().mx);
    bus *b = find_locked(path);
    if (b != nullptr && addr < kAddresses) {
        b->peripherals[addr].refuse_after = after;
        b->peripherals[addr].refuse_times = times;
    }
}

void vi2c_bus_fault(const char *path, int error, int times)
{
    std::lock_guard<std::mutex> lock(S().mx);
    if (bus *b = find_locked(path)) {
        b->fault_error = error;
        b->fault_times = times;
    }
}

void vi2c_fault_clear(void)
{
    std::lock_guard<std::mutex> lock(S().mx);
    for (bus &b : S().buses) {
        b.fault_times = 0;
        for (slot &p : b.peripherals) {
            p.refuse_after = 0;
            p.refuse_times = 0;
        }
    }
}

} // extern "C"
