/*
 * A full port, at the system-call boundary: while armed for a descriptor,
 * writes to it take only the bytes left in the room and then nothing more
 * (EAGAIN), as a USB serial port does whose MCU stopped reading. The bytes
 * taken really go to the board, which waits for the rest of the request it
 * has begun.
 *
 * It defines write and writev itself: include it in one source of a test
 * program only.
 */
#ifndef MELVO_TESTS_FULL_PORT_H
#define MELVO_TESTS_FULL_PORT_H

#include <errno.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace melvo_test {

inline std::atomic<int> g_full_fd{-1};
inline std::atomic<long> g_full_room{0};

/* Writes to fd take room bytes more in all, then none. */
inline void full_port_arm(int fd, long room)
{
    g_full_room = room;
    g_full_fd = fd;
}

inline void full_port_disarm() { g_full_fd = -1; }

inline ssize_t into_full_port(int fd, const struct iovec *iov, int count)
{
    long room = g_full_room.load();
    if (room <= 0) {
        usleep(1000);
        errno = EAGAIN;
        return -1;
    }
    struct iovec cut[8];
    int n = 0;
    for (int i = 0; i < count && i < 8 && room > 0; i++, n++) {
        cut[n] = iov[i];
        cut[n].iov_len = std::min<size_t>(cut[n].iov_len, (size_t)room);
        room -= (long)cut[n].iov_len;
    }
    const ssize_t done = (ssize_t)syscall(SYS_writev, fd, cut, n);
    if (done > 0)
        g_full_room -= done;
    return done;
}

} // namespace melvo_test

extern "C" ssize_t writev(int fd, const struct iovec *iov, int count)
{
    if (fd >= 0 && fd == melvo_test::g_full_fd.load())
        return melvo_test::into_full_port(fd, iov, count);
    return (ssize_t)syscall(SYS_writev, fd, iov, count);
}

extern "C" ssize_t write(int fd, const void *buf, size_t len)
{
    if (fd >= 0 && fd == melvo_test::g_full_fd.load()) {
        struct iovec iov = {const_cast<void *>(buf), len};
        return melvo_test::into_full_port(fd, &iov, 1);
    }
    return (ssize_t)syscall(SYS_write, fd, buf, len);
}

#endif
