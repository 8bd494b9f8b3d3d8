/*
 * melvo-sim ctl: sets and clears a running board's faults and values from
 * outside, over the control socket that `serve` or `run` names (vctl.h has
 * the protocol and the knobs); and the control socket's start and end for
 * those two commands.
 *
 *   melvo-sim ctl [--socket PATH] set KNOB [ARG...] | clear KNOB [ARG...] | show
 */
#include "melvo_sim.h"
#include "vctl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kAnswerMs = 10000; /* a board that says nothing for this long is given up on */

int ctl_failure(const std::string &what)
{
    fprintf(stderr, "melvo-sim: ctl: %s\n", what.c_str());
    return kSimExitFailure;
}

int connect_to(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

/* Everything the board answers, up to its hanging up; false on a time-out. */
bool read_answer(int fd, std::string &in)
{
    char buf[4096];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, kAnswerMs);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return true;
        in.append(buf, static_cast<size_t>(n));
    }
}

bool send_line(int fd, const std::string &line)
{
    return vctl_send_all(fd, line + "\n") && shutdown(fd, SHUT_WR) == 0;
}

/* Prints the state lines on stdout; the status of the last line. */
int report(const std::string &path, const std::string &answer)
{
    std::string last;
    size_t pos = 0;
    std::string lines;
    while (pos < answer.size()) {
        size_t eol = answer.find('\n', pos);
        if (eol == std::string::npos)
            eol = answer.size();
        if (!last.empty())
            lines += last + "\n";
        last = answer.substr(pos, eol - pos);
        pos = eol + 1;
    }
    if (last != "ok" && last.rfind("error: ", 0) != 0)
        return ctl_failure("the board at " + path + " gave no answer");
    fputs(lines.c_str(), stdout);
    if (fflush(stdout) != 0 || ferror(stdout))
        return ctl_failure(std::string("cannot write the answer: ") + strerror(errno));
    if (last != "ok")
        return ctl_failure(last.substr(7));
    return 0;
}

} // namespace

int melvo_sim_ctl(int argc, char **argv)
{
    std::string path;
    int i = 2;
    if (i < argc && strcmp(argv[i], "--socket") == 0) {
        if (i + 1 >= argc || argv[i + 1][0] == '\0')
            return melvo_sim_usage_error("--socket needs a PATH");
        path = argv[i + 1];
        i += 2;
    }
    std::string line;
    for (; i < argc; i++)
        line += (line.empty() ? "" : " ") + std::string(argv[i]);
    if (std::string e = vctl_check(line); !e.empty())
        return melvo_sim_usage_error("ctl: " + e);
    if (path.empty()) {
        const char *env = getenv("MELVO_SIM_CTL");
        if (env == nullptr || env[0] == '\0')
            return ctl_failure("no board to control: MELVO_SIM_CTL is not set (run under 'melvo-sim run', or give "
                               "--socket PATH as 'melvo-sim serve' names it)");
        path = env;
    }
    int fd = connect_to(path);
    if (fd < 0)
        return ctl_failure("no board to control at " + path + ": " + strerror(errno));
    /* A board is its user's: a socket another user serves (reached through
     * a symlink of theirs, say) is not talked to. Root's may be: it says
     * itself whether it serves this user. */
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != geteuid() && cred.uid != 0)) {
        close(fd);
        return ctl_failure("the socket at " + path + " is served by uid " + std::to_string(cred.uid) +
                           ", neither you nor root; not talking to it");
    }
    std::string answer;
    /* A board that refuses this peer says so and hangs up, maybe before the
     * line is sent: its answer is read all the same. */
    send_line(fd, line);
    bool answered = read_answer(fd, answer);
    close(fd);
    if (!answered)
        return ctl_failure("the board at " + path + " gave no answer");
    return report(path, answer);
}

/* ---------------------------------------------------------------- for serve and run */

bool sim_ctl_start(sim_ctl &c, const std::string &path, const std::string &dir, const vctl_board &board,
                   const std::vector<std::string> &knobs)
{
    vctl_reset(board);
    for (const std::string &k : knobs) {
        std::vector<std::string> answer = vctl_run(k);
        if (answer.back() != "ok") {
            const std::string option = k.substr(4, k.find(' ', 4) - 4); /* "set NAME ARGS" */
            fprintf(stderr, "melvo-sim: --%s: %s\n", option.c_str(), answer.back().substr(7).c_str());
            return false;
        }
    }
    c.path = path;
    if (c.path.empty()) {
        if (dir.empty() && !sim_temp_dir_make(c.dir)) {
            fprintf(stderr, "melvo-sim: cannot make a directory for the board's control: %s\n", strerror(errno));
            return false;
        }
        c.path = (dir.empty() ? c.dir : dir) + "/ctl";
    }
    if (vctl_serve(c.path) != 0) {
        sim_ctl_end(c);
        return false;
    }
    return true;
}

void sim_ctl_end(sim_ctl &c)
{
    vctl_serve_stop();
    sim_temp_dir_remove(c.dir);
}

bool sim_ctl_option(int argc, char **argv, int &i, std::vector<std::string> &knobs, std::string &error)
{
    const std::string a = argv[i];
    if (a.rfind("--", 0) != 0)
        return false;
    const int n = vctl_knob_args(a.substr(2));
    if (n < 0)
        return false;
    std::string line = "set " + a.substr(2);
    for (int k = 1; k <= n && i + k < argc; k++)
        line += std::string(" ") + argv[i + k];
    error = vctl_check(line);
    if (error.rfind("set ", 0) == 0)
        error = "--" + error.substr(4); /* "--mcu-late needs MS", as the option reads */
    else if (!error.empty())
        error = a + ": " + error.substr(error.find(": ") + 2);
    i += n;
    knobs.push_back(line);
    return true;
}
