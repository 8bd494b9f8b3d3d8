/*
 * Shared helpers of the link suites: capture what the library prints on a
 * descriptor, start and stop the virtual board, read back what crossed its
 * tty, and count the process's open descriptors.
 *
 * ctest runs every TEST in a process of its own (see cmake/testing.cmake);
 * run directly, one program runs them all, once or more (--gtest_repeat), so
 * BoardTest returns the library's process-wide state to the program's start
 * at each test's start (reset_library_state), and the board is stopped at
 * each test's end.
 */
#ifndef MELVO_TESTS_BOARD_FIXTURE_H
#define MELVO_TESTS_BOARD_FIXTURE_H

#include <gtest/gtest.h>

#if __has_include("vboard.h") /* suites that link the virtual board */
#include "vboard.h"
#define MELVO_TESTS_HAVE_BOARD 1
#endif
#if __has_include("melvo_com.h") && __has_include("kesto_com.h") /* suites that link the library */
#include "kesto_com.h"
#include "melvo_com.h"
#define MELVO_TESTS_HAVE_LIBRARY 1
#endif

#include <dirent.h>
#include <fcntl.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace melvo_test {

using bytes = std::vector<uint8_t>;
using lines = std::vector<std::string>;

/* Redirects fd 1 (or fd 2) to a temporary file while a call runs. */
class Capture {
public:
    explicit Capture(int fd = STDOUT_FILENO) : fd_(fd), stream_(fd == STDERR_FILENO ? stderr : stdout) {}
    ~Capture()
    {
        if (saved_ >= 0)
            (void)stop();
    }
    void start()
    {
        fflush(stream_);
        tmp_ = tmpfile();
        saved_ = dup(fd_);
        dup2(fileno(tmp_), fd_);
    }
    lines stop()
    {
        fflush(stream_);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
        lines out;
        rewind(tmp_);
        std::string cur;
        for (int c; (c = fgetc(tmp_)) != EOF;) {
            if (c == '\n') {
                out.push_back(cur);
                cur.clear();
            } else {
                cur += static_cast<char>(c);
            }
        }
        if (!cur.empty())
            out.push_back(cur + "<no newline>");
        fclose(tmp_);
        return out;
    }

private:
    int fd_;
    FILE *stream_;
    FILE *tmp_ = nullptr;
    int saved_ = -1;
};

/* The lines a call prints on standard output. */
inline lines printed(const std::function<void()> &call)
{
    Capture cap;
    cap.start();
    call();
    return cap.stop();
}

/* The library's links and transports as at the program's start: a link a
 * test left open is closed, quietly. */
inline void reset_library_state()
{
#ifdef MELVO_TESTS_HAVE_LIBRARY
    (void)printed([] {
        kesto_com_state_reset();
        cnx_com_state_reset();
    });
#endif
}

/* The lines a call prints on standard output and on standard error. */
inline std::pair<lines, lines> printed_both(const std::function<void()> &call)
{
    Capture out(STDOUT_FILENO), err(STDERR_FILENO);
    out.start();
    err.start();
    call();
    lines e = err.stop();
    return {out.stop(), e};
}

/* A number from the environment (the long runs' length and seed), or fallback. */
inline long env_long(const char *name, long fallback)
{
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? strtol(v, nullptr, 10) : fallback;
}

inline int open_fd_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

/* The error text the kernel itself gives for an ioctl on path, past the
 * virtual board's device layer: "Inappropriate ioctl for device" for a spidev
 * request on /dev/null on Linux, "Function not implemented" under qemu-user,
 * which answers no spidev or i2c-dev request. */
inline int kernel_ioctl_errno(const char *path, unsigned long request)
{
    int fd = open(path, O_RDWR);
    if (fd < 0)
        return errno;
    unsigned char arg[8] = {0};
    errno = 0;
    long r = syscall(SYS_ioctl, fd, request, arg);
    int err = r == -1 ? errno : 0;
    close(fd);
    return err;
}

inline std::string kernel_ioctl_error(const char *path, unsigned long request)
{
    int err = kernel_ioctl_errno(path, request);
    return err != 0 ? strerror(err) : "(no error)";
}

#ifdef MELVO_TESTS_HAVE_BOARD

/* The requests the MCU received, header and payload. */
inline std::vector<bytes> board_requests()
{
    std::vector<bytes> out;
    for (size_t i = 0; i < vboard_request_count(); i++) {
        bytes b(vboard_request(i, nullptr, 0));
        vboard_request(i, b.data(), b.size());
        out.push_back(b);
    }
    return out;
}

/* A request as it should cross the tty, but for its random id (byte 0). */
inline bytes request_tail(uint8_t type, const bytes &payload)
{
    bytes b(3 + payload.size());
    b[0] = static_cast<uint8_t>(payload.size() >> 8);
    b[1] = static_cast<uint8_t>(payload.size() & 0xFF);
    b[2] = type;
    for (size_t i = 0; i < payload.size(); i++)
        b[3 + i] = payload[i];
    return b;
}

inline bytes without_id(const bytes &request)
{
    return request.empty() ? request : bytes(request.begin() + 1, request.end());
}

inline std::vector<vboard_gpio_write> board_gpio()
{
    std::vector<vboard_gpio_write> out(vboard_gpio_count());
    for (size_t i = 0; i < out.size(); i++)
        vboard_gpio_get(i, &out[i]);
    return out;
}

inline std::vector<vboard_spi_transfer> board_spi()
{
    std::vector<vboard_spi_transfer> out(vboard_spi_count());
    for (size_t i = 0; i < out.size(); i++)
        vboard_spi_get(i, &out[i]);
    return out;
}

/* The lines cnx_usb_open prints on a board that answers as it should. */
inline lines usb_open_lines(const char *version = "V00.02.06")
{
    return {"INFO: Configuring TTY",
            "INFO: Flushing TTY",
            "INFO: Setting TTY in blocking mode",
            "INFO: Connect to MCU",
            std::string("INFO: Concentrator MCU version is ") + version};
}

/* The board's reset of the concentrator: port 0, {pin, value}. */
inline std::vector<std::pair<int, int>> quarn_reset()
{
    return {{1, 1}, {2, 1}, {2, 0}, {8, 0}, {8, 1}};
}

inline std::vector<std::pair<int, int>> pins_of(const std::vector<vboard_gpio_write> &writes)
{
    std::vector<std::pair<int, int>> out;
    for (const auto &w : writes) {
        EXPECT_EQ(w.port, 0);
        out.emplace_back(w.pin, w.value);
    }
    return out;
}

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_library_state();
        vboard_config_default(&cfg);
        cfg.tty_link = "/dev/ttyACM0";
        cfg.spi_path = "/dev/spidev0.0";
    }
    void TearDown() override
    {
        vboard_stop();
    }
    void start_board()
    {
        ASSERT_EQ(vboard_start(&cfg), 0);
    }

    vboard_config cfg{};
};

#endif /* MELVO_TESTS_HAVE_BOARD */

} // namespace melvo_test

#endif /* MELVO_TESTS_BOARD_FIXTURE_H */
