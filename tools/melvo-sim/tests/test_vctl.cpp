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
#include <vector>

namespace {

/* A peer connected to the socket at path, or -1. */
int connect_to(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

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
        int fd = connect_to(path);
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

/* A control byte in a line is refused, naming it (a tab is a blank, a CR
 * may end the line); a value given at start shows no control byte raw. */
TEST_F(ControlSocket, ALineWithAControlByteIsRefusedNamingIt)
{
    const struct {
        std::string line, answer;
        int reg;
    } cases[] = {
        {std::string("set reg 0x10\0junk 0x55\n", 23), "error: control byte 0x00 at column 13 of the line\n", 0},
        {"set mcu-version \x1b[31m\n", "error: control byte 0x1b at column 17 of the line\n", 0},
        {"set reg 0x10 0x55\x7f\n", "error: control byte 0x7f at column 18 of the line\n", 0},
        {"set reg\r 0x10 0x55\n", "error: control byte 0x0d at column 8 of the line\n", 0},
        {"set\treg 0x10 0x56\r\n", "ok\n", 0x56},
    };
    for (const auto &c : cases) {
        vboard_reg_set(0x10, 0);
        EXPECT_EQ(exchange(c.line), c.answer);
        EXPECT_EQ(vboard_reg_get(0x10), c.reg);
    }
    vctl_board board;
    board.version = "V\x1b[2J";
    vctl_reset(board);
    const std::string show = exchange("show\n");
    EXPECT_NE(show.find("\nmcu-version V\\x1b[2J\n"), std::string::npos) << show;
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

/* A peer that sends show after show and never reads the answers, and one
 * that says nothing: another peer is answered all the same, and the server
 * stops while they are still there. */
TEST_F(ControlSocket, APeerThatNeverReadsOrNeverSpeaksHoldsUpNoOther)
{
    int hog = connect_to(path), mute = connect_to(path);
    ASSERT_GE(hog, 0);
    ASSERT_GE(mute, 0);
    const std::string shows = [] {
        std::string s;
        for (int i = 0; i < 1000; i++)
            s += "show\n";
        return s;
    }();
    /* Until its socket is full both ways: the server reads no more of it. */
    size_t sent = 0;
    for (;;) {
        ssize_t n = send(hog, shows.data(), shows.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN) {
            pollfd p = {hog, POLLOUT, 0};
            if (poll(&p, 1, 500) == 0)
                break;
            continue;
        }
        ASSERT_GT(n, 0) << strerror(errno);
        sent += static_cast<size_t>(n);
    }
    EXPECT_GT(sent, shows.size());
    EXPECT_EQ(exchange("set reg 0x10 0x33\n"), "ok\n");
    EXPECT_EQ(vboard_reg_get(0x10), 0x33);
    vctl_serve_stop();
    close(hog);
    close(mute);
}

/* The most peers served at once, each saying nothing: one more is told so
 * at once; when one goes, the next is served. */
TEST_F(ControlSocket, APeerBeyondTheMostServedIsRefusedWithOneLine)
{
    std::vector<int> peers;
    for (int i = 0; i < 16; i++) {
        peers.push_back(connect_to(path));
        ASSERT_GE(peers.back(), 0);
    }
    EXPECT_EQ(exchange("show\n"), "error: refused: the board serves 16 clients at once already; try again\n");
    close(peers.back());
    peers.pop_back();
    EXPECT_EQ(exchange("set reg 0x11 0x44\n"), "ok\n");
    for (int fd : peers)
        close(fd);
}

/* A server killed leaves its socket, which nobody listens on: the next
 * takes it over, saying so; a socket somebody listens on is refused. */
TEST_F(ControlSocket, ADeadServersSocketIsTakenOverALiveOneRefused)
{
    const std::string other = dir + "/other";
    int live = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, other.c_str(), other.size());
    ASSERT_EQ(bind(live, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(live, 1), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vctl_serve(other), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "melvo-sim: " + other + " is the control socket of a running board; not replacing it (stop that "
              "server or choose another --ctl)\n");
    close(live); /* dead now: its socket stays */
    testing::internal::CaptureStderr();
    EXPECT_EQ(vctl_serve(other), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "melvo-sim: replaced " + other + ", a control socket that an earlier server left behind\n");
    path = other;
    EXPECT_EQ(exchange("set reg 0x12 0x55\n"), "ok\n");
    vctl_serve_stop();
    struct stat st;
    EXPECT_NE(lstat(other.c_str(), &st), 0);
}

/* The directory is held from the start: when its path leads elsewhere by
 * the end, the server's socket goes from where it was made and nothing
 * goes from where the path leads now. */
TEST_F(ControlSocket, TheSocketIsRemovedFromTheDirectoryItWasMadeIn)
{
    const std::string a = dir + "/a", moved = dir + "/moved", elsewhere = dir + "/elsewhere";
    ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(vctl_serve(a + "/ctl"), 0);
    ASSERT_EQ(rename(a.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), a.c_str()), 0);
    int planted = open((elsewhere + "/ctl").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(planted, 0);
    close(planted);
    vctl_serve_stop();
    struct stat st;
    EXPECT_EQ(lstat((elsewhere + "/ctl").c_str(), &st), 0);
    EXPECT_NE(lstat((moved + "/ctl").c_str(), &st), 0);
    for (const std::string &f : {elsewhere + "/ctl", a})
        unlink(f.c_str());
    for (const std::string &d : {elsewhere, moved})
        rmdir(d.c_str());
}

/* A symlink on the way to the socket is followed only when it is the
 * user's or root's: another user could make it lead elsewhere at any
 * time. (Owned by another user: root alone can make one here.) */
TEST_F(ControlSocket, ASymlinkOfAnotherUserOnThePathIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: no symlink of another user can be made";
    const std::string target = dir + "/target", link = dir + "/link";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    const struct {
        uid_t owner;
        int served;
        std::string err;
    } cases[] = {
        {0, 0, ""},
        {65534, -1, "melvo-sim: cannot serve the board's control on " + link + "/ctl: " + link +
                        " is a symlink of uid 65534, neither yours nor root's\n"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(symlink("target", link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), c.owner, c.owner), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(vctl_serve(link + "/ctl"), c.served) << c.owner;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        vctl_serve_stop();
        unlink(link.c_str());
    }
    rmdir(target.c_str());
}

} // namespace
