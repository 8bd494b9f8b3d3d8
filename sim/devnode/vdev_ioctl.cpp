/*
 * The descriptions of the nodes' ioctls (vdev_ioctl.h).
 */
#include "vdev_ioctl.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>

namespace vdev_ioctl __attribute__((visibility("hidden"))) {

namespace {

// One row, keyed by the full request number; rows are static, so a pointer to one stays valid.
struct description {
    unsigned long request;
    const char *name;
    shape how;
};

// The I2C numbers encode neither direction nor size, so without their rows I2C_FUNCS, I2C_RDWR and
// I2C_SMBUS would pass for plain values.
const description kDescriptions[] = {
    {SPI_IOC_RD_MODE, "SPI_IOC_RD_MODE", shape::buffer},
    {SPI_IOC_WR_MODE, "SPI_IOC_WR_MODE", shape::buffer},
    {SPI_IOC_RD_LSB_FIRST, "SPI_IOC_RD_LSB_FIRST", shape::buffer},
    {SPI_IOC_WR_LSB_FIRST, "SPI_IOC_WR_LSB_FIRST", shape::buffer},
    {SPI_IOC_RD_BITS_PER_WORD, "SPI_IOC_RD_BITS_PER_WORD", shape::buffer},
    {SPI_IOC_WR_BITS_PER_WORD, "SPI_IOC_WR_BITS_PER_WORD", shape::buffer},
    {SPI_IOC_RD_MAX_SPEED_HZ, "SPI_IOC_RD_MAX_SPEED_HZ", shape::buffer},
    {SPI_IOC_WR_MAX_SPEED_HZ, "SPI_IOC_WR_MAX_SPEED_HZ", shape::buffer},
    {SPI_IOC_RD_MODE32, "SPI_IOC_RD_MODE32", shape::buffer},
    {SPI_IOC_WR_MODE32, "SPI_IOC_WR_MODE32", shape::buffer},
    {I2C_RETRIES, "I2C_RETRIES", shape::value},
    {I2C_TIMEOUT, "I2C_TIMEOUT", shape::value},
    {I2C_SLAVE, "I2C_SLAVE", shape::value},
    {I2C_SLAVE_FORCE, "I2C_SLAVE_FORCE", shape::value},
    {I2C_TENBIT, "I2C_TENBIT", shape::value},
    {I2C_FUNCS, "I2C_FUNCS", shape::ulong_out},
    {I2C_RDWR, "I2C_RDWR", shape::i2c_rdwr},
    {I2C_PEC, "I2C_PEC", shape::value},
    {I2C_SMBUS, "I2C_SMBUS", shape::i2c_smbus},
};

const description *described(unsigned long request)
{
    // The whole number must match: the SPI read and write requests for one setting differ only in
    // their direction bits.
    for (const description &d : kDescriptions)
        if (d.request == request)
            return &d;
    return nullptr;
}

} // namespace

size_t spi_transfers(unsigned long request)
{
    if (_IOC_TYPE(request) != SPI_IOC_MAGIC || _IOC_NR(request) != 0 || _IOC_DIR(request) != _IOC_WRITE)
        return 0;
    const size_t size = _IOC_SIZE(request);
    // With 32-byte transfers, a size of 64 gives 2, while 48 gives 0.
    return size % sizeof(spi_ioc_transfer) == 0 ? size / sizeof(spi_ioc_transfer) : 0;
}

shape shape_of(unsigned long request)
{
    // Tested before the table, as the transfer count is part of the number and no single row could
    // match every message.
    if (spi_transfers(request) > 0)
        return shape::spi;
    if (const description *d = described(request))
        return d->how;
    /* Any other request by what its number encodes. */
    if (_IOC_DIR(request) != _IOC_NONE && _IOC_SIZE(request) > 0)
        return shape::buffer;
    // Reached with no direction or a zero size, so there is no extent to copy by.
    return shape::value;
}

std::string name_of(unsigned long request)
{
    if (size_t n = spi_transfers(request))
        return "SPI_IOC_MESSAGE(" + std::to_string(n) + ")";
    const description *d = described(request);
    // Empty even where shape_of still finds a shape from the encoding.
    return d != nullptr ? d->name : "";
}

bool smbus_data_in(const i2c_smbus_ioctl_data &s)
{
    // A written byte travels in the command field, so the data pointer is not used.
    if (s.size == I2C_SMBUS_QUICK || (s.size == I2C_SMBUS_BYTE && s.read_write == I2C_SMBUS_WRITE))
        return false;
    // An I2C block read passes its length in the block's first byte, so both directions hold for
    // it.
    return s.read_write == I2C_SMBUS_WRITE || s.size == I2C_SMBUS_PROC_CALL || s.size == I2C_SMBUS_BLOCK_PROC_CALL ||
           s.size == I2C_SMBUS_I2C_BLOCK_DATA;
}

bool smbus_data_out(const i2c_smbus_ioctl_data &s)
{
    if (s.size == I2C_SMBUS_QUICK || (s.size == I2C_SMBUS_BYTE && s.read_write == I2C_SMBUS_WRITE))
        return false;
    // Process calls return data whatever read_write says; an I2C block write returns none, hence
    // no test for that size here.
    return s.read_write == I2C_SMBUS_READ || s.size == I2C_SMBUS_PROC_CALL || s.size == I2C_SMBUS_BLOCK_PROC_CALL;
}

} // namespace vdev_ioctl
