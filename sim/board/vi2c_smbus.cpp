/*
 * I2C_SMBUS requests on a virtual I2C bus, carried out as the messages the
 * kernel's SMBus emulation sends on a plain I2C adapter, with the packet
 * error code when the node's file asked for one.
 */
#include "vi2c_parts.h"

#include <cerrno>
#include <cstring>
#include <linux/i2c-dev.h>

namespace vi2c_parts __attribute__((visibility("hidden"))) {

namespace {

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

} // namespace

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

} // namespace vi2c_parts
