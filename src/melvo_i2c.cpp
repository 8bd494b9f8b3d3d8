/*
 * melvo_i2c: i2c-dev access. The message records and their one- or two-byte
 * buffers live on the stack of each call.
 */
#include "melvo_i2c.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* One I2C_RDWR request; the kernel reports how many messages went through,
 * or a negative result when the bus or the peripheral refused. */
static int i2c_transfer(int i2c_fd, struct i2c_msg *msgs, unsigned nmsgs)
{
    /* Whole records, padding included: the kernel copies them in. */
    struct i2c_rdwr_ioctl_data packets;
    memset(&packets, 0, sizeof packets);
    packets.msgs = msgs;
    packets.nmsgs = nmsgs;
    return ioctl(i2c_fd, I2C_RDWR, &packets) < 0 ? -1 : 0;
}

int i2c_linuxdev_open(const char *device_path, uint8_t device_addr, int *i2c_fd)
{
    if (device_path == NULL || i2c_fd == NULL)
        return -1;

    const int fd = open(device_path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;

    if (ioctl(fd, I2C_SLAVE, (unsigned long)device_addr) < 0) {
        /* The caller may report why the binding failed. */
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }

    *i2c_fd = fd;
    return 0;
}

int i2c_linuxdev_read(int i2c_fd, uint8_t device_addr, uint8_t register_addr, uint8_t *data)
{
    if (data == NULL)
        return -1;

    uint8_t reg = register_addr;
    struct i2c_msg msgs[2];
    memset(msgs, 0, sizeof msgs);
    msgs[0].addr = device_addr;
    msgs[0].flags = 0;
    msgs[0].len = 1;
    msgs[0].buf = &reg;
    msgs[1].addr = device_addr;
    msgs[1].flags = I2C_M_RD;
    msgs[1].len = 1;
    msgs[1].buf = data;
    return i2c_transfer(i2c_fd, msgs, 2);
}

int i2c_linuxdev_write(int i2c_fd, uint8_t device_addr, uint8_t register_addr, uint8_t data)
{
    uint8_t buf[2] = {register_addr, data};
    struct i2c_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.addr = device_addr;
    msg.flags = 0;
    msg.len = sizeof buf;
    msg.buf = buf;
    return i2c_transfer(i2c_fd, &msg, 1);
}

int i2c_linuxdev_write_buffer(int i2c_fd, uint8_t device_addr, const uint8_t *buffer, uint8_t size)
{
    if (buffer == NULL)
        return -1;

    struct i2c_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.addr = device_addr;
    msg.flags = 0;
    msg.len = size;
    /* A write message is only read from, whatever the record's type says. */
    msg.buf = (uint8_t *)buffer;
    return i2c_transfer(i2c_fd, &msg, 1);
}

int i2c_linuxdev_close(int i2c_fd)
{
    return close(i2c_fd) == 0 ? 0 : -1;
}
