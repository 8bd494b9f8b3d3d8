/*
 * The one description of each ioctl that the board's nodes answer: its name
 * and the shape of its argument (a number, a buffer of the size and
 * direction its number encodes, an SPI message, an I2C_RDWR or I2C_SMBUS
 * request with the memory it points at, an unsigned long coming back). The
 * forwarding to a board in another process, its serving side and the
 * traces of melvo-sim record and replay all carry an argument by this
 * description, and by nothing else.
 */
#ifndef MELVO_VDEV_IOCTL_H
#define MELVO_VDEV_IOCTL_H

#include <cstddef>
#include <cstdint>
#include <string>

struct i2c_smbus_ioctl_data;

namespace vdev_ioctl __attribute__((visibility("hidden"))) {

enum class shape : uint32_t {
    value,     /* the argument is a number, not a pointer */
    buffer,    /* _IOC-encoded: its size in bytes in, out or both */
    spi,       /* SPI_IOC_MESSAGE(n): n transfers and their buffers */
    i2c_rdwr,  /* I2C_RDWR: the messages and their buffers */
    i2c_smbus, /* I2C_SMBUS: the command and its data block */
    ulong_out  /* I2C_FUNCS: an unsigned long comes back */
};

/* The kernel's i2c-dev refuses more messages than this in one I2C_RDWR. */
inline constexpr uint32_t kI2cRdwrMaxMsgs = 42;

shape shape_of(unsigned long request);
/* The transfers of an SPI_IOC_MESSAGE request; 0 for any other request, and
 * for one whose size is no whole number of transfers. */
size_t spi_transfers(unsigned long request);
/* Its name ("SPI_IOC_MESSAGE(2)", "I2C_SMBUS"), "" for one not described. */
std::string name_of(unsigned long request);

/* Whether an I2C_SMBUS request's data block goes to the driver, and whether
 * it comes back, as i2c-dev copies it: in for a write, a process call or an
 * I2C block read (its length); out for a read or a process call. A quick
 * command or a byte write has none. */
bool smbus_data_in(const i2c_smbus_ioctl_data &s);
bool smbus_data_out(const i2c_smbus_ioctl_data &s);

} // namespace vdev_ioctl

#endif /* MELVO_VDEV_IOCTL_H */
