/*
 * The messages between the board's serving side (vremote_serve.cpp) and an
 * attached process (vremote.cpp): one request and one answer a message on a
 * SOCK_SEQPACKET socket, so a message is always whole.
 *
 * Request: header, node path, then the argument as its shape asks. Answer:
 * result and errno, then the bytes that go back into the caller's memory.
 */
#ifndef MELVO_VREMOTE_WIRE_H
#define MELVO_VREMOTE_WIRE_H

#include "vdev_ioctl.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <vector>

namespace vremote_wire __attribute__((visibility("hidden"))) {

using vdev_ioctl::kI2cRdwrMaxMsgs;
/* Largest argument carried, well above a spidev message (4096 bytes by
 * default) and an i2c-dev message (8192 bytes). */
inline constexpr size_t kMaxData = 65536;
inline constexpr size_t kPathMax = 96;
inline constexpr int kHighFd = 900;

/* OP_READ and OP_WRITE carry a read()/write() on a node: the count in
 * `value`, a write's bytes after the path; a read's come back. */
enum op : uint32_t { OP_LIST = 1, OP_IOCTL = 2, OP_READ = 3, OP_WRITE = 4 };

/* The shape of an ioctl's argument on the wire: its description's
 * (vdev_ioctl.h). */
enum shape : uint32_t {
    SHAPE_INT = static_cast<uint32_t>(vdev_ioctl::shape::value),
    SHAPE_BUF = static_cast<uint32_t>(vdev_ioctl::shape::buffer),
    SHAPE_SPI = static_cast<uint32_t>(vdev_ioctl::shape::spi),
    SHAPE_I2C_RDWR = static_cast<uint32_t>(vdev_ioctl::shape::i2c_rdwr),
    SHAPE_I2C_SMBUS = static_cast<uint32_t>(vdev_ioctl::shape::i2c_smbus),
    SHAPE_ULONG_OUT = static_cast<uint32_t>(vdev_ioctl::shape::ulong_out)
};

struct req_header {
    uint32_t op;
    uint32_t shape;
    uint64_t request;
    uint64_t value;
    uint32_t count;
    uint32_t path_len;
    uint64_t file; /* the attached process's open file (vdev_current_file) */
};

struct ans_header {
    int32_t result;
    int32_t error;
};

struct wire_i2c_msg {
    uint16_t addr, flags, len;
};

struct wire_smbus {
    uint8_t read_write, command, has_data, pad;
    uint32_t size;
};


inline shape shape_of(unsigned long request)
{
    return static_cast<shape>(vdev_ioctl::shape_of(request));
}
/* Appends n bytes at p. */
void put(std::vector<uint8_t> &out, const void *p, size_t n);

/* Reads from a received message; false when it is shorter than it says. */
struct reader {
    const uint8_t *p;
    size_t left;
    bool take(void *dst, size_t n)
    {
        if (n > left)
            return false;
        if (n > 0 && dst != nullptr)
            memcpy(dst, p, n);
        p += n;
        left -= n;
        return true;
    }
    const uint8_t *skip(size_t n)
    {
        const uint8_t *at = p;
        return take(nullptr, n) ? at : nullptr;
    }
};

/* Room for the largest message either way. */
inline constexpr size_t kMessageMax = sizeof(req_header) + kPathMax + kMaxData + 4096;

/* How long a side looks for the other's message before it sleeps: an
 * answer (or the next transfer of a burst) usually comes within a few
 * microseconds, and a sleeping thread takes longer than that to wake. */
inline constexpr auto kSpin = std::chrono::microseconds(50);

/* Receives one whole message into buf (kMessageMax bytes): its length, or -1. */
ssize_t recv_message(int fd, uint8_t *buf);
bool send_message(int fd, const std::vector<uint8_t> &buf);
/* A Unix socket's address for path; false (ENAMETOOLONG) when it is too long. */
bool fill_address(sockaddr_un &addr, const char *path);

} // namespace vremote_wire

#endif /* MELVO_VREMOTE_WIRE_H */
