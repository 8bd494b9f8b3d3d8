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
/* What an I2C adapter whose driver takes every message, block reads whose
 * length the device sends included, reports: plain I2C and each SMBus
 * transaction the kernel emulates with it. */
constexpr unsigned long kFunctionality = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL | I2C_FUNC_SMBUS_READ_BLOCK_DATA |
                                         I2C_FUNC_SMBUS_BLOCK_PROC_CALL;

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

/* A read whose length the device chose: its log entry shows what was read. */
void trim_last_logged(const i2c_msg &m)
{
    if (!S().log.empty() && S().log.back().flags == m.flags && S().log.back().len > m.len)
        S().log.back().len = m.len;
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

/* The SMBus packet error code: CRC-8 (x^8 + x^2 + x + 1) over the address
 * byte and every byte of the transaction. */
uint8_t pec_update(uint8_t crc, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; bit++)
            crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

uint8_t pec_of_message(uint8_t crc, const i2c_msg &m)
{
    uint8_t addr = static_cast<uint8_t>((m.addr << 1) | ((m.flags & I2C_M_RD) != 0 ? 1 : 0));
    crc = pec_update(crc, &addr, 1);
    return pec_update(crc, m.buf, m.len);
}

/* The messages of one SMBus transaction, in buffers of their own. */
struct smbus_xfer {
    uint8_t buf0[I2C_SMBUS_BLOCK_MAX + 3] = {};
    uint8_t buf1[I2C_SMBUS_BLOCK_MAX + 3] = {};
    i2c_msg msg[2] = {};
    unsigned nmsgs = 1;
    bool reads = false;    /* data comes back */
    bool recv_len = false; /* the device sends the block's length first */
    bool pec = false;
};

/* Fills x with the messages the kernel's SMBus emulation sends for the
 * transaction `size` on a plain I2C adapter: a write is one message
 * (command byte, then data); a read writes the command and reads after a
 * repeated start. False (errno EINVAL) for a block longer than 32 bytes. */
bool smbus_messages(uint16_t addr, uint8_t rw, uint8_t command, uint32_t size, const i2c_smbus_data &d,
                    smbus_xfer &x)
{
    x.buf0[0] = command;
    x.msg[0] = i2c_msg{addr, 0, 1, x.buf0};
    x.msg[1] = i2c_msg{addr, I2C_M_RD, 0, x.buf1};
    x.reads = rw == I2C_SMBUS_READ;
    x.nmsgs = x.reads ? 2 : 1;
    const bool call = size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL;
    if (call) {
        x.reads = true;
        x.nmsgs = 2;
    }
    switch (size) {
    case I2C_SMBUS_QUICK:
        x.msg[0].len = 0;
        x.msg[0].flags = x.reads ? I2C_M_RD : 0;
        x.nmsgs = 1;
        return true;
    case I2C_SMBUS_BYTE:
        if (x.reads) {
            x.msg[0].flags = I2C_M_RD;
            x.nmsgs = 1;
        }
        return true;
    case I2C_SMBUS_BYTE_DATA:
        if (x.reads) {
            x.msg[1].len = 1;
        } else {
            x.msg[0].len = 2;
            x.buf0[1] = d.byte;
        }
        return true;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
        if (!x.reads || call) {
            x.msg[0].len = 3;
            x.buf0[1] = static_cast<uint8_t>(d.word & 0xFF);
            x.buf0[2] = static_cast<uint8_t>(d.word >> 8);
        }
        x.msg[1].len = 2;
        return true;
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_BLOCK_PROC_CALL:
        if (!x.reads || call) {
            if (d.block[0] > I2C_SMBUS_BLOCK_MAX)
                break;
            x.msg[0].len = static_cast<uint16_t>(d.block[0] + 2);
            memcpy(x.buf0 + 1, d.block, d.block[0] + 1u);
        }
        x.recv_len = x.reads;
        x.msg[1].len = I2C_SMBUS_BLOCK_MAX + 1;
        return true;
    default: /* I2C_SMBUS_I2C_BLOCK_DATA */
        if (d.block[0] > I2C_SMBUS_BLOCK_MAX)
            break;
        if (x.reads) {
            x.msg[1].len = d.block[0];
        } else {
            x.msg[0].len = static_cast<uint16_t>(d.block[0] + 1);
            memcpy(x.buf0 + 1, d.block + 1, d.block[0]);
        }
        return true;
    }
    errno = EINVAL;
    return false;
}

/* With I2C_PEC: a write alone carries the code after its data, a read
 * brings one more byte, checked against the whole transaction's. */
uint8_t smbus_add_pec(smbus_xfer &x)
{
    uint8_t partial = 0;
    if ((x.msg[0].flags & I2C_M_RD) == 0) {
        partial = pec_of_message(0, x.msg[0]);
        if (x.nmsgs == 1)
            x.buf0[x.msg[0].len++] = partial;
    }
    i2c_msg &last = x.msg[x.nmsgs - 1];
    if ((last.flags & I2C_M_RD) != 0)
        last.len++;
    return partial;
}

bool smbus_pec_matches(const smbus_xfer &x, uint8_t partial)
{
    const i2c_msg &last = x.msg[x.nmsgs - 1];
    if ((last.flags & I2C_M_RD) == 0)
        return true;
    i2c_msg body = last;
    body.len--;
    return pec_of_message(partial, body) == last.buf[body.len];
}

/* What a read brings back into the caller's data block. */
void smbus_unpack(uint32_t size, const smbus_xfer &x, i2c_smbus_data &d)
{
    switch (size) {
    case I2C_SMBUS_BYTE: d.byte = x.buf0[0]; break;
    case I2C_SMBUS_BYTE_DATA: d.byte = x.buf1[0]; break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL: d.word = static_cast<uint16_t>(x.buf1[0] | (x.buf1[1] << 8)); break;
    case I2C_SMBUS_I2C_BLOCK_DATA: memcpy(d.block + 1, x.buf1, d.block[0]); break;
    default: memcpy(d.block, x.buf1, x.buf1[0] + 1u); break;
    }
}

/* An I2C_SMBUS request, checked as i2c-dev checks it and carried out as the
 * emulation's messages. A block read takes its length from the first byte
 * the device sends. */
int smbus_locked(bus &b, void *arg)
{
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    auto *req = static_cast<i2c_smbus_ioctl_data *>(arg);
    uint32_t size = req->size;
    const uint8_t rw = req->read_write;
    if (size > I2C_SMBUS_I2C_BLOCK_DATA || (rw != I2C_SMBUS_READ && rw != I2C_SMBUS_WRITE)) {
        errno = EINVAL;
        return -1;
    }
    const bool no_data = size == I2C_SMBUS_QUICK || (size == I2C_SMBUS_BYTE && rw == I2C_SMBUS_WRITE);
    if (!no_data && req->data == nullptr) {
        errno = EINVAL;
        return -1;
    }
    i2c_smbus_data temp{};
    if (!no_data)
        temp = *req->data;
    if (size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
        size = I2C_SMBUS_I2C_BLOCK_DATA;
        if (rw == I2C_SMBUS_READ)
            temp.block[0] = I2C_SMBUS_BLOCK_MAX;
    }
    smbus_xfer x;
    if (!smbus_messages(bound_address(b), rw, req->command, size, temp, x))
        return -1;
    x.pec = b.pec && size != I2C_SMBUS_QUICK && size != I2C_SMBUS_I2C_BLOCK_DATA;
    const uint8_t partial = x.pec ? smbus_add_pec(x) : 0;
    if (transfer_locked(b, x.msg, x.nmsgs) != 0)
        return -1;
    if (x.recv_len) {
        /* The adapter stops the read after the length the device sent. */
        if (x.buf1[0] > I2C_SMBUS_BLOCK_MAX) {
            errno = EPROTO;
            return -1;
        }
        x.msg[1].len = static_cast<uint16_t>(x.buf1[0] + 1 + (x.pec ? 1 : 0));
        trim_last_logged(x.msg[1]);
    }
    if (x.pec && !smbus_pec_matches(x, partial)) {
        errno = EBADMSG;
        return -1;
    }
    if (!x.reads)
        return 0;
    smbus_unpack(size, x, temp);
    if (req->size == I2C_SMBUS_I2C_BLOCK_BROKEN)
        temp.block[0] = I2C_SMBUS_BLOCK_MAX;
    *req->data = temp;
    return 0;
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
