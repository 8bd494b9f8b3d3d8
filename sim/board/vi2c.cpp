/*
 * The virtual I2C buses behind declared i2c-dev nodes: the node's ioctl,
 * read and write, and the calls that declare the buses, plug devices in,
 * read the log and fault them (see vi2c_parts.h for the other sources).
 */
#include "vi2c_parts.h"
#include "vdev.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <mutex>
#include <vector>

using namespace vi2c_parts;

namespace {

/* The kernel's own bounds on an I2C_RDWR request. */
constexpr unsigned kMaxMessages = 42; /* I2C_RDWR_IOCTL_MAX_MSGS */
constexpr unsigned kMaxMessageLen = 8192;
/* What an I2C adapter whose driver takes every message, block reads whose
 * length the device sends included, reports: plain I2C and each SMBus
 * transaction the kernel emulates with it. */
constexpr unsigned long kFunctionality = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL | I2C_FUNC_SMBUS_READ_BLOCK_DATA |
                                         I2C_FUNC_SMBUS_BLOCK_PROC_CALL;

bus *find_locked(const char *path)
{
    if (path == nullptr)
        return nullptr;
    for (bus &b : S().buses)
        if (b.used && strcmp(b.path, path) == 0)
            return &b;
    return nullptr;
}

/* read() and write() after I2C_SLAVE: one message to the bound address, as
 * i2c_master_recv and i2c_master_send; at most 8192 bytes, as i2c-dev. */
long master_transfer(bus &b, uint16_t flags, uint8_t *buf, size_t count)
{
    if (count > kMaxMessageLen)
        count = kMaxMessageLen;
    std::vector<uint8_t> copy(buf, buf + count);
    i2c_msg m{bound_address(b), flags, static_cast<uint16_t>(count), copy.data()};
    if (transfer_locked(b, &m, 1) != 0)
        return -1;
    if ((flags & I2C_M_RD) != 0)
        memcpy(buf, copy.data(), count);
    return static_cast<long>(count);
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
    /* As the kernel does, the messages travel in copies, and read data goes
     * back to the caller only when the whole transaction went through. */
    std::vector<std::vector<uint8_t>> copies(req->nmsgs);
    std::vector<i2c_msg> msgs(req->msgs, req->msgs + req->nmsgs);
    for (unsigned i = 0; i < req->nmsgs; i++) {
        copies[i].assign(msgs[i].len, 0);
        if (msgs[i].len > 0 && (msgs[i].flags & I2C_M_RD) == 0)
            memcpy(copies[i].data(), msgs[i].buf, msgs[i].len);
        msgs[i].buf = copies[i].data();
    }
    if (transfer_locked(b, msgs.data(), req->nmsgs) != 0)
        return -1;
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
        if (client *c = client_of_call(b, true))
            c->addr = static_cast<uint16_t>(value);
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
        *static_cast<unsigned long *>(arg) = kFunctionality;
        return 0;
    case I2C_PEC:
        b.pec = value != 0;
        return 0;
    case I2C_SMBUS:
        return smbus_locked(b, arg);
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

long i2cdev_read(void *ctx, const char *, void *buf, size_t count)
{
    std::lock_guard<std::mutex> lock(S().mx);
    bus &b = *static_cast<bus *>(ctx);
    if (!b.used) {
        errno = ENODEV;
        return -1;
    }
    return master_transfer(b, I2C_M_RD, static_cast<uint8_t *>(buf), count);
}

long i2cdev_write(void *ctx, const char *, const void *buf, size_t count)
{
    std::lock_guard<std::mutex> lock(S().mx);
    bus &b = *static_cast<bus *>(ctx);
    if (!b.used) {
        errno = ENODEV;
        return -1;
    }
    return master_transfer(b, 0, const_cast<uint8_t *>(static_cast<const uint8_t *>(buf)), count);
}

const vdev_ops i2cdev_ops = {i2cdev_ioctl};
const vdev_io_ops i2cdev_io = {i2cdev_read, i2cdev_write};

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
    if (vdev_declare_io(path, &i2cdev_ops, &i2cdev_io, b) != 0) {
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
