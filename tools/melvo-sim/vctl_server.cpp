/*
 * The control socket of melvo-sim ctl: a Unix stream socket private to the
 * user, one command a line, each answered by the knobs (vctl.h).
 */
#include "vctl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

/* ---------------------------------------------------------------- the server */

struct server {
    std::mutex mx;
    int listen_fd = -1;
    int stop[2] = {-1, -1};
    std::string path;
    std::thread thread;
};

server &S()
{
    static server *s = new server;
    return *s;
}


/* A peer of another user is told so and hung up on: the board's faults are
 * its user's to set. */
bool peer_is_ours(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    if (cred.uid == geteuid())
        return true;
    vctl_send_all(fd, "error: refused: uid " + std::to_string(cred.uid) + " is not the board's user\n");
    return false;
}

constexpr size_t kLineMax = 4096;
constexpr int kIdleMs = 5000; /* a peer that says nothing for this long is hung up on */

/* Answers a peer's lines until it hangs up or stays silent too long. */
void serve_peer(int fd, int stop)
{
    if (!peer_is_ours(fd))
        return;
    std::string in;
    char buf[1024];
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(p, 2, kIdleMs) <= 0 || p[1].revents != 0)
            return;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        in.append(buf, static_cast<size_t>(n));
        size_t eol;
        while ((eol = in.find('\n')) != std::string::npos) {
            std::string answer;
            for (const std::string &l : vctl_run(in.substr(0, eol)))
                answer += l + "\n";
            in.erase(0, eol + 1);
            if (!vctl_send_all(fd, answer))
                return;
        }
        if (in.size() > kLineMax) {
            vctl_send_all(fd, "error: a line longer than " + std::to_string(kLineMax) + " bytes\n");
            return;
        }
    }
}

void serve_loop(int listen_fd, int stop)
{
    for (;;) {
        pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[1].revents != 0)
            return;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        serve_peer(fd, stop);
        close(fd);
    }
}

/* The directory must be the user's and writable by nobody else, so that no
 * one else can put a socket of theirs at the path. */
bool private_directory(const std::string &path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        fprintf(stderr, "melvo-sim: cannot serve the board's control on %s: %s: %s\n", path.c_str(), dir.c_str(),
                strerror(errno));
        return false;
    }
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        fprintf(stderr,
                "melvo-sim: cannot serve the board's control on %s: %s is not a directory of your own that only "
                "you can write to\n",
                path.c_str(), dir.c_str());
        return false;
    }
    return true;
}

} // namespace

int vctl_serve(const std::string &path)
{
    vctl_serve_stop();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "melvo-sim: cannot serve the board's control on '%s': not a socket path (1 to %zu bytes)\n",
                path.c_str(), sizeof addr.sun_path - 1);
        return -1;
    }
    if (!private_directory(path))
        return -1;
    memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int stop[2] = {-1, -1};
    mode_t old = umask(0177); /* the socket is born 0600 */
    bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    umask(old);
    if (!bound || chmod(path.c_str(), 0600) != 0 || listen(fd, 8) != 0 || pipe2(stop, O_CLOEXEC) != 0) {
        const int e = errno;
        fprintf(stderr, "melvo-sim: cannot serve the board's control on %s: %s\n", path.c_str(), strerror(e));
        if (bound)
            unlink(path.c_str());
        if (fd >= 0)
            close(fd);
        return -1;
    }
    std::lock_guard<std::mutex> lock(S().mx);
    S().listen_fd = fd;
    S().stop[0] = stop[0];
    S().stop[1] = stop[1];
    S().path = path;
    S().thread = std::thread(serve_loop, fd, stop[0]);
    return 0;
}

void vctl_serve_stop()
{
    std::unique_lock<std::mutex> lock(S().mx);
    if (S().listen_fd < 0)
        return;
    std::thread t = std::move(S().thread);
    char c = 1;
    (void)!write(S().stop[1], &c, 1);
    lock.unlock();
    if (t.joinable())
        t.join();
    lock.lock();
    unlink(S().path.c_str());
    for (int *fd : {&S().listen_fd, &S().stop[0], &S().stop[1]}) {
        close(*fd);
        *fd = -1;
    }
    S().path.clear();
}

bool vctl_send_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
