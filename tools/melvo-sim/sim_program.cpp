/*
 * What the commands of melvo-sim share (melvo_sim.h): the usage error, the
 * numbers, the stop signals, and a program run against the board held in
 * this process with the preload library in it.
 */
#include "melvo_sim.h"
#include "number_text.h"
#include "vremote.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <thread>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

/* The preload library: beside an installed melvo-sim, else in the build tree. */
std::string preload_path()
{
    if (const char *env = getenv("MELVO_SIM_PRELOAD"))
        return env;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        std::string dir(exe);
        dir.erase(dir.rfind('/'));
        std::string installed = dir + "/../" MELVO_SIM_INSTALL_PRELOAD;
        if (file_exists(installed))
            return installed;
    }
    return MELVO_SIM_BUILD_PRELOAD;
}

void on_child(int) {}

/* Waits for the program, passing on the stop signals sent to melvo-sim. A ^C
 * from the terminal already reached the program (same process group) and is
 * not sent twice. Returns the program's wait status. */
int wait_forwarding(pid_t pid, const sigset_t &set)
{
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        if (done < 0 && errno != EINTR)
            return status;
        siginfo_t info{};
        int sig = sigwaitinfo(&set, &info);
        if (sig < 0 || sig == SIGCHLD)
            continue;
        if (info.si_code != SI_KERNEL)
            kill(pid, sig);
    }
}

} // namespace

void sim_block_stop_signals(sigset_t &set)
{
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    /* Blocked before the board's threads start, so that they inherit the
     * mask and only this thread takes the signals. */
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int melvo_sim_usage_error(const std::string &what)
{
    fprintf(stderr, "melvo-sim: %s\nTry 'melvo-sim --help'.\n", what.c_str());
    return kSimExitUsage;
}

bool melvo_sim_parse_number(const char *text, unsigned long max, unsigned long &out)
{
    return number_text_read(text, max, &out);
}

void sim_program_block_signals(sim_program &p)
{
    /* The program starts with the mask and dispositions melvo-sim was given. */
    pthread_sigmask(SIG_BLOCK, nullptr, &p.given);
    sim_block_stop_signals(p.stop);
    sigaddset(&p.stop, SIGCHLD);
    signal(SIGCHLD, on_child); /* a blocked, handled SIGCHLD waits for sigwaitinfo */
    pthread_sigmask(SIG_BLOCK, &p.stop, nullptr);
}

bool sim_program_serve(sim_program &p)
{
    std::string preload = preload_path();
    if (!file_exists(preload)) {
        fprintf(stderr, "melvo-sim: preload library not found at %s\n", preload.c_str());
        return false;
    }
    const char *tmp = getenv("TMPDIR");
    p.dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/melvo-sim.XXXXXX";
    if (mkdtemp(p.dir.data()) == nullptr) {
        fprintf(stderr, "melvo-sim: cannot make a directory for the board's socket: %s\n", strerror(errno));
        p.dir.clear();
        return false;
    }
    p.socket_path = p.dir + "/board";
    if (vremote_serve(p.socket_path.c_str()) != 0) {
        fprintf(stderr, "melvo-sim: cannot serve the board on %s: %s\n", p.socket_path.c_str(), strerror(errno));
        rmdir(p.dir.c_str());
        p.dir.clear();
        return false;
    }
    return true;
}

bool sim_program_start(sim_program &p, char **argv, const std::vector<std::string> &env)
{
    std::string preload = preload_path();
    const char *old = getenv("LD_PRELOAD");
    std::string ld = preload + (old && *old ? std::string(":") + old : std::string());
    setenv("LD_PRELOAD", ld.c_str(), 1);
    setenv("MELVO_SIM_SOCKET", p.socket_path.c_str(), 1);
    for (const std::string &e : env) {
        size_t eq = e.find('=');
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    /* Like a shell, leave ^\ to the program and outlive it. */
    sighandler_t quit = signal(SIGQUIT, SIG_IGN);
    p.pid = fork();
    if (p.pid < 0) {
        perror("melvo-sim: fork");
        return false;
    }
    if (p.pid == 0) {
        signal(SIGQUIT, quit);
        signal(SIGCHLD, SIG_DFL);
        pthread_sigmask(SIG_SETMASK, &p.given, nullptr);
        execvp(argv[0], argv);
        fprintf(stderr, "melvo-sim: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    return true;
}

int sim_program_wait(sim_program &p, const std::function<void()> &tick)
{
    if (!tick)
        return wait_forwarding(p.pid, p.stop);
    int status = 0;
    for (;;) {
        pid_t done = waitpid(p.pid, &status, WNOHANG);
        if (done == p.pid || (done < 0 && errno != EINTR))
            return status;
        siginfo_t info{};
        timespec step{0, 100 * 1000 * 1000};
        int sig = sigtimedwait(&p.stop, &info, &step);
        if (sig < 0) {
            tick();
            continue;
        }
        /* A ^C from the terminal already reached the program. */
        if (sig != SIGCHLD && info.si_code != SI_KERNEL)
            kill(p.pid, sig);
    }
}

void sim_program_end(sim_program &p)
{
    vremote_serve_stop();
    if (!p.dir.empty())
        rmdir(p.dir.c_str());
    p.dir.clear();
}

int sim_exit_status(int status)
{
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

/* ---------------------------------------------------------------- the program's processes */

/* The processes below this one, from /proc (every one the program started
 * that outlived its parent is a child here: this process is a subreaper). */
std::vector<pid_t> sim_descendants()
{
    std::map<pid_t, std::vector<pid_t>> children;
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            char *end = nullptr;
            long pid = strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end != '\0')
                continue;
            char path[64], buf[512];
            snprintf(path, sizeof path, "/proc/%ld/stat", pid);
            FILE *f = fopen(path, "r");
            if (f == nullptr)
                continue;
            size_t n = fread(buf, 1, sizeof buf - 1, f);
            fclose(f);
            buf[n] = '\0';
            /* pid (comm) state ppid ...: comm may hold anything but the last ')' */
            const char *close_paren = strrchr(buf, ')');
            long ppid = 0;
            char state = 0;
            /* Zombies count: the one that is a child here is not gone
             * until reaped. */
            if (close_paren != nullptr && sscanf(close_paren + 1, " %c %ld", &state, &ppid) == 2)
                children[static_cast<pid_t>(ppid)].push_back(static_cast<pid_t>(pid));
        }
        closedir(d);
    }
    std::vector<pid_t> out, todo{getpid()};
    while (!todo.empty()) {
        pid_t parent = todo.back();
        todo.pop_back();
        for (pid_t c : children[parent]) {
            out.push_back(c);
            todo.push_back(c);
        }
    }
    return out;
}

void sim_signal_descendants(int sig)
{
    for (pid_t pid : sim_descendants())
        kill(pid, sig);
}

/* Reaps what has ended of the program's leftovers; true when none is left. */
bool sim_reap_descendants()
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return sim_descendants().empty();
}

/* After a mismatch the program has ended, but what it started may still
 * run (and hold the pipes of whoever waits on replay): it meets the same
 * grace, SIGTERM and SIGKILL. */
void sim_end_descendants(const std::function<void()> &tick)
{
    while (!sim_reap_descendants()) {
        tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
