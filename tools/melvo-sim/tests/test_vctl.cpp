/*
 * The board's control socket: its line protocol as a peer speaks it, a
 * fault set from outside while the MCU answers a host on its pty, and a
 * socket nobody else may reach.
 */
#include "vboard.h"
#include "vctl.h"
#include "vkesto.h"
#include "volvex.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace {

class ControlSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vboard_start(nullptr), 0);
        volvex_attach();
        ASSERT_EQ(vkesto_attach(nullptr, nullptr), 0);
        vctl_board board;
        board.version = "V00.02.06";
        board.temperature_centi = 2500;
        vctl_reset(board);
        const char *tmp = getenv("TMPDIR");
        dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vctl.XXXXXX";
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        path = dir + "/ctl";
        ASSERT_EQ(vctl_serve(path), 0);
    }

    void TearDown() override
    {
        vctl_serve_stop();
        rmdir(dir.c_str());
        vboard_stop();
    }

    /* Sends text as one peer and returns all it was answered. */
    std::string exchange(const std::string &text)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.c_str(), path.size());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);
        EXPECT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
        shutdown(fd, SHUT_WR);
        std::string in;
        char buf[4096];
        for (;;) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0)
                break;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            in.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        return in;
    }

    std::string dir, path;
};

/* The host's side of the MCU: a raw port on the board's pty. */
int open_port()
{
    int fd = open(vboard_tty_path(), O_RDWR | O_NOCTTY);
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

/* A PING and the bytes that came back within ms. */
size_t ping(int fd, uint8_t id, int ms)
{
    const uint8_t req[4] = {id, 0, 0, 0x00};
    EXPECT_EQ(write(fd, req, sizeof req), 4);
    uint8_t buf[64];
    size_t got = 0;
    while (got < 25) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            break;
        ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got >= 4) {
        EXPECT_EQ(buf[0], id);
        EXPECT_EQ(buf[3], 0x40);
    }
    return got;
}

TEST_F(ControlSocket, AnswersEveryLineOfAPeerInTurn)
{
    std::string answer = exchange("set reg 0x10 0x22\nset olvex-lock 1 never\nfrob\nset mcu-late 0\nshow\n");
    const std::string head = "ok\nok\nerror: unknown command 'frob' (set, clear or show)\n"
                             "error: mcu-late: '0' is not a number from 1 to 60000\n";
    ASSERT_EQ(answer.substr(0, head.size()), head);
    std::string show = answer.substr(head.size());
    EXPECT_NE(show.find("\nreg 0x0010 0x22\n"), std::string::npos) << show;
    EXPECT_NE(show.find("\nolvex-lock 1 never\n"), std::string::npos) << show;
    EXPECT_NE(show.find("\nmcu-late off\n"), std::string::npos) << show;
    ASSERT_GE(show.size(), 3u);
    EXPECT_EQ(show.substr(show.size() - 3), "ok\n");
    EXPECT_EQ(vboard_reg_get(0x10), 0x22);
}

TEST_F(ControlSocket, ALineTooLongIsRefusedAndThePeerHungUpOn)
{
    EXPECT_EQ(exchange(std::string(5000, 'x')), "error: a line longer than 4096 bytes\n");
    EXPECT_EQ(exchange("show\n").substr(0, 15), "mcu-silent off\n");
}

TEST_F(ControlSocket, SilenceSetAndClearedWhileTheHostPings)
{
    int fd = open_port();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ping(fd, 1, 1000), 25u);
    EXPECT_EQ(exchange("set mcu-silent\n"), "ok\n");
    EXPECT_EQ(ping(fd, 2, 200), 0u);
    EXPECT_EQ(ping(fd, 3, 200), 0u);
    EXPECT_EQ(exchange("clear mcu-silent\n"), "ok\n");
    EXPECT_EQ(ping(fd, 4, 1000), 25u);
    close(fd);
}

TEST_F(ControlSocket, ALateAnswerIsDroppedWhenTheFaultIsCleared)
{
    int fd = open_port();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange("set mcu-late 3000\n"), "ok\n");
    EXPECT_EQ(ping(fd, 1, 200), 0u);
    EXPECT_EQ(exchange("clear mcu-late\n"), "ok\n");
    /* The next answer is the next request's, not the one held back. */
    EXPECT_EQ(ping(fd, 2, 1000), 25u);
    close(fd);
}

TEST_F(ControlSocket, ADeafSpellEndsAtTheClearAndWhatComesNextIsServed)
{
    int fd = open_port();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange("set mcu-deaf 3000\n"), "ok\n");
    EXPECT_EQ(ping(fd, 1, 1000), 25u);
    EXPECT_EQ(ping(fd, 2, 200), 0u);
    EXPECT_EQ(exchange("clear mcu-deaf\n"), "ok\n");
    /* Sent at once: the spell's end must not throw it away with ping 2. */
    EXPECT_EQ(ping(fd, 3, 1000), 25u);
    close(fd);
}

TEST_F(ControlSocket, TheSocketIsTheUsersAlone)
{
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string open_dir = dir + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    vctl_serve_stop();
    EXPECT_EQ(vctl_serve(open_dir + "/ctl"), -1);
    struct stat none;
    EXPECT_NE(stat((open_dir + "/ctl").c_str(), &none), 0);
    rmdir(open_dir.c_str());
    EXPECT_EQ(vctl_serve(path), 0);
}

} // namespace
