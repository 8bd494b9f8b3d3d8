/*
 * The control socket of melvo-sim ctl: a Unix stream socket private to the
 * user, one command a line, each answered by the knobs (vctl.h).
 *
 * One thread serves every peer at once, never waiting on any of them: its
 * sockets are non-blocking, the answers a peer has not read wait in a queue
 * of its own (when it is full, that peer's next lines wait too), each peer
 * has a time to be served in, and a peer beyond the most that are served at
 * once is told so and hung up on. So no peer can hold up another, nor the
 * server's end.
 *
 * The socket's directory is opened once, each component of its path walked
 * here (a symlink on the way is followed only when it is the user's or
 * root's), and everything after that is done through that descriptor: the
 * socket is bound in it, a dead server's socket removed from it and this
 * one's at the end, even when the path has come to lead elsewhere since.
 */
#include "vctl.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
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
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t kLineMax = 4096;
constexpr size_t kQueueMax = 64 * 1024; /* answers held for a peer that does not read them */
constexpr int kIdleMs = 5000;           /* a peer that says nothing for this long is hung up on */
constexpr int kPeerMs = 20000;          /* and one that takes longer than this to be done */
constexpr size_t kPeersMax = 16;        /* served at once; one more is refused */
constexpr int kLinksMax = 40;           /* symlinks followed on the path, as the kernel allows */

/* ---------------------------------------------------------------- the server */

struct server {
    std::mutex mx;
    int listen_fd = -1;
    int dir_fd = -1; /* the socket's directory, opened once */
    int stop[2] = {-1, -1};
    std::string path, name;
    dev_t dev = 0; /* the socket this server made, removed only while it is there */
    ino_t ino = 0;
    std::thread thread;
};

server &S()
{
    static server *s = new server;
    return *s;
}

struct peer {
    int fd = -1;
    std::string in, out;
    clock_type::time_point since, heard;
    bool eof = false;     /* it sent all it will */
    bool ending = false;  /* hung up on once its answers are out */
};

/* Sends what fits now; false when the peer went away. */
bool flush(peer &p)
{
    while (!p.out.empty()) {
        ssize_t n = send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0)
            return false;
        p.out.erase(0, static_cast<size_t>(n));
    }
    return true;
}

/* Runs the peer's whole lines while its queue has room. */
void answer_lines(peer &p)
{
    size_t eol;
    while (!p.ending && p.out.size() < kQueueMax && (eol = p.in.find('\n')) != std::string::npos) {
        for (const std::string &l : vctl_run(p.in.substr(0, eol)))
            p.out += l + "\n";
        p.in.erase(0, eol + 1);
    }
    if (!p.ending && p.in.find('\n') == std::string::npos && p.in.size() > kLineMax) {
        p.out += "error: a line longer than " + std::to_string(kLineMax) + " bytes\n";
        p.in.clear();
        p.ending = true;
    }
}

bool wants_input(const peer &p)
{
    return !p.eof && !p.ending && p.out.size() < kQueueMax;
}

/* Done with: all said and answered, gone, or out of time. */
bool finished(const peer &p, clock_type::time_point now)
{
    const bool said_all = p.ending || (p.eof && p.in.find('\n') == std::string::npos);
    if (said_all && p.out.empty())
        return true;
    return now - p.since > std::chrono::milliseconds(kPeerMs) ||
           (!said_all && now - p.heard > std::chrono::milliseconds(kIdleMs));
}

/* Reads what the peer sent; false when it went away. */
bool take_input(peer &p)
{
    char buf[1024];
    ssize_t n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0)
        return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0)
        p.eof = true;
    p.in.append(buf, static_cast<size_t>(n));
    p.heard = clock_type::now();
    return true;
}

/* A last line to a peer that is not served, as far as it fits. */
void refuse(int fd, const std::string &why)
{
    const std::string line = "error: refused: " + why + "\n";
    (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
}

/* Peers that have hung up and are not yet seen to: their places are free. */
void drop_gone(std::vector<peer> &peers)
{
    std::vector<pollfd> fds;
    for (const peer &p : peers)
        fds.push_back({p.fd, 0, 0}); /* POLLHUP is reported whatever is asked */
    if (poll(fds.data(), fds.size(), 0) <= 0)
        return;
    std::vector<peer> kept;
    for (size_t i = 0; i < peers.size(); i++) {
        if ((fds[i].revents & POLLHUP) != 0)
            close(peers[i].fd);
        else
            kept.push_back(std::move(peers[i]));
    }
    peers = std::move(kept);
}

/* A peer of another user is told so and hung up on: the board's faults are
 * its user's to set. So is one beyond the most served at once. */
void admit(int fd, std::vector<peer> &peers)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        close(fd);
        return;
    }
    if (cred.uid != geteuid())
        return refuse(fd, "uid " + std::to_string(cred.uid) + " is not the board's user");
    if (peers.size() >= kPeersMax)
        drop_gone(peers);
    if (peers.size() >= kPeersMax)
        return refuse(fd, "the board serves " + std::to_string(kPeersMax) + " clients at once already; try again");
    peer p;
    p.fd = fd;
    p.since = p.heard = clock_type::now();
    peers.push_back(std::move(p));
}

/* How long poll may sleep: until the first peer's time is up. */
int poll_timeout(const std::vector<peer> &peers, clock_type::time_point now)
{
    long ms = -1;
    for (const peer &p : peers) {
        auto due = std::min(p.since + std::chrono::milliseconds(kPeerMs), p.heard + std::chrono::milliseconds(kIdleMs));
        long left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
        if (left < 0)
            left = 0;
        if (ms < 0 || left < ms)
            ms = left;
    }
    return static_cast<int>(ms);
}

void serve_loop(int listen_fd, int stop)
{
    std::vector<peer> peers;
    std::vector<pollfd> fds;
    for (;;) {
        fds.assign({{stop, POLLIN, 0}, {listen_fd, POLLIN, 0}});
        for (const peer &p : peers)
            fds.push_back({p.fd, static_cast<short>((wants_input(p) ? POLLIN : 0) | (p.out.empty() ? 0 : POLLOUT)), 0});
        if (poll(fds.data(), fds.size(), poll_timeout(peers, clock_type::now())) < 0 && errno != EINTR)
            break;
        if (fds[0].revents != 0)
            break;
        std::vector<peer> kept;
        const auto now = clock_type::now();
        for (size_t i = 0; i < peers.size(); i++) {
            peer &p = peers[i];
            const short ev = fds[i + 2].revents;
            bool alive = (ev & POLLIN) == 0 || take_input(p);
            if (alive && (ev & (POLLERR | POLLNVAL)) != 0)
                alive = false;
            if (alive && (ev & POLLHUP) != 0 && (ev & POLLIN) == 0)
                p.eof = true;
            if (alive)
                answer_lines(p);
            alive = alive && flush(p);
            if (alive)
                answer_lines(p); /* lines that waited for room in the queue */
            if (!alive || finished(p, now))
                close(p.fd);
            else
                kept.push_back(std::move(p));
        }
        peers = std::move(kept);
        if ((fds[1].revents & POLLIN) != 0)
            for (int fd; (fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
                admit(fd, peers);
    }
    for (const peer &p : peers)
        close(p.fd);
}

/* ---------------------------------------------------------------- the socket's directory */

void cannot_serve(const std::string &path, const std::string &why)
{
    fprintf(stderr, "melvo-sim: cannot serve the board's control on %s: %s\n", path.c_str(), why.c_str());
}

/* The components of a path, in order. */
std::vector<std::string> components(const std::string &path)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > pos)
            out.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return out;
}

/* The root directory, opened through the process's own root link where
 * /proc is there: a user-mode emulator running a foreign build against a
 * sysroot (qemu-user with -L) answers "/" with that sysroot, and the walk
 * below would then look for the path inside it. */
int open_root()
{
    int fd = open("/proc/self/root", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 ? fd : open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

/* Opens the directory dir, walking each of its components here: a symlink
 * on the way is followed only when it belongs to the user or to root (no
 * one else may swap where it leads). -1 with why set. */
int open_directory(const std::string &dir, std::string &why)
{
    const bool absolute = dir[0] == '/';
    int fd = absolute ? open_root() : open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string walked = absolute ? "" : ".";
    std::vector<std::string> todo = components(dir);
    int links = 0;
    while (fd >= 0 && !todo.empty()) {
        const std::string c = todo.front();
        todo.erase(todo.begin());
        const std::string here = walked + "/" + c;
        struct stat st;
        if (fstatat(fd, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            why = here + ": " + strerror(errno);
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = readlinkat(fd, c.c_str(), target, sizeof target - 1);
            if (st.st_uid != geteuid() && st.st_uid != 0) {
                why = here + " is a symlink of uid " + std::to_string(st.st_uid) + ", neither yours nor root's";
                break;
            }
            if (n <= 0 || ++links > kLinksMax) {
                why = here + ": " + strerror(n <= 0 ? errno : ELOOP);
                break;
            }
            target[n] = '\0';
            std::vector<std::string> more = components(target);
            todo.insert(todo.begin(), more.begin(), more.end());
            if (target[0] == '/') {
                close(fd);
                fd = open_root();
                walked = "";
            }
            continue;
        }
        int next = openat(fd, c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            why = here + ": " + strerror(errno);
            break;
        }
        close(fd);
        fd = next;
        walked = here;
    }
    if (fd >= 0 && why.empty())
        return fd;
    if (fd >= 0)
        close(fd);
    else if (why.empty())
        why = strerror(errno);
    return -1;
}

/* The directory must be the user's and writable by nobody else, so that no
 * one else can put a socket of theirs at the path. */
bool private_directory(int fd, const std::string &path, const std::string &dir)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        cannot_serve(path, dir + " is not a directory of your own that only you can write to");
        return false;
    }
    return true;
}

/* The socket's address through the directory's descriptor. */
sockaddr_un address_in(int dir_fd, const std::string &name)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", dir_fd, name.c_str());
    return addr;
}

/* Clears the way for the socket: a socket nobody listens on any more (a
 * connect refused) is a dead server's and is removed (stale set); false
 * with one line when what is there is someone's. */
bool claim_socket(int dir_fd, const std::string &name, const std::string &path, bool &stale)
{
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return true;
    if (!S_ISSOCK(st.st_mode)) {
        fprintf(stderr, "melvo-sim: %s already exists; not replacing it (remove it or choose another --ctl)\n",
                path.c_str());
        return false;
    }
    sockaddr_un addr = address_in(dir_fd, name);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = fd >= 0 ? connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) : -1;
    const int e = errno;
    if (fd >= 0)
        close(fd);
    if (rc == 0) {
        fprintf(stderr, "melvo-sim: %s is the control socket of a running board; not replacing it (stop that "
                        "server or choose another --ctl)\n",
                path.c_str());
        return false;
    }
    if (e != ECONNREFUSED) {
        cannot_serve(path, strerror(e));
        return false;
    }
    if (unlinkat(dir_fd, name.c_str(), 0) != 0) {
        cannot_serve(path, std::string("cannot remove the socket an earlier server left behind: ") + strerror(errno));
        return false;
    }
    stale = true;
    return true;
}

/* Binds and listens at name in the directory; -1 with one line. */
int listen_at(int dir_fd, const std::string &name, const std::string &path, struct stat &made)
{
    sockaddr_un addr = address_in(dir_fd, name);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    mode_t old = umask(0177); /* the socket is born 0600 */
    bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    umask(old);
    if (!bound || fstatat(dir_fd, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0 || listen(fd, 64) != 0) {
        const int e = errno;
        cannot_serve(path, strerror(e));
        if (bound)
            unlinkat(dir_fd, name.c_str(), 0);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int vctl_serve(const std::string &path)
{
    vctl_serve_stop();
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path) || name.empty() || name == "." ||
        name == "..") {
        fprintf(stderr, "melvo-sim: cannot serve the board's control on '%s': not a socket path (1 to %zu bytes)\n",
                path.c_str(), sizeof(sockaddr_un::sun_path) - 1);
        return -1;
    }
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string why;
    int dir_fd = open_directory(dir, why);
    if (dir_fd < 0) {
        cannot_serve(path, why);
        return -1;
    }
    bool stale = false;
    struct stat made;
    int stop[2] = {-1, -1};
    int fd = -1;
    if (!private_directory(dir_fd, path, dir) || !claim_socket(dir_fd, name, path, stale) ||
        (fd = listen_at(dir_fd, name, path, made)) < 0) {
        close(dir_fd);
        return -1;
    }
    if (pipe2(stop, O_CLOEXEC) != 0) {
        cannot_serve(path, strerror(errno));
        unlinkat(dir_fd, name.c_str(), 0);
        close(fd);
        close(dir_fd);
        return -1;
    }
    if (stale)
        fprintf(stderr, "melvo-sim: replaced %s, a control socket that an earlier server left behind\n", path.c_str());
    std::lock_guard<std::mutex> lock(S().mx);
    S().listen_fd = fd;
    S().dir_fd = dir_fd;
    S().stop[0] = stop[0];
    S().stop[1] = stop[1];
    S().path = path;
    S().name = name;
    S().dev = made.st_dev;
    S().ino = made.st_ino;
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
    /* Only the socket this server made, in the directory it made it in. */
    struct stat st;
    if (fstatat(S().dir_fd, S().name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == S().dev &&
        st.st_ino == S().ino)
        unlinkat(S().dir_fd, S().name.c_str(), 0);
    for (int *fd : {&S().listen_fd, &S().dir_fd, &S().stop[0], &S().stop[1]}) {
        close(*fd);
        *fd = -1;
    }
    S().path.clear();
    S().name.clear();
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
