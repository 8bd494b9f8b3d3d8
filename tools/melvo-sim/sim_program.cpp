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
#include <fcntl.h>
#include <sys/file.h>
#include <map>
#include <thread>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

/* ---------------------------------------------------------------- temporary directories */

/* A directory of this process's: its lock held on the directory itself
 * (flock, for as long as the process lives), then a file `lock` made in it
 * with the pid, so that a directory with that file and the lock free is a
 * dead melvo-sim's. Its entries' paths are kept whole for the signal
 * handler, which may not allocate. */
constexpr int kTempDirsMax = 2;
const char *const kTempEntries[] = {"board", "ctl", "lock"};
constexpr int kTempEntriesCount = sizeof kTempEntries / sizeof kTempEntries[0];

struct temp_dir {
    char path[PATH_MAX];
    char entries[kTempEntriesCount][PATH_MAX];
    int fd;
    volatile sig_atomic_t used;
};
temp_dir temp_dirs[kTempDirsMax];

std::string temp_root()
{
    const char *tmp = getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

void remove_temp_dir(temp_dir &d)
{
    for (const char *entry : d.entries)
        unlink(entry);
    rmdir(d.path);
}

/* A signal that ends the process: its directories go first, then the
 * signal does what it would have done. */
void remove_temp_dirs_and_end(int sig)
{
    for (temp_dir &d : temp_dirs)
        if (d.used)
            remove_temp_dir(d);
    signal(sig, SIG_DFL);
    raise(sig); /* taken when the handler returns */
}

/* On every signal that ends a process and can be caught, unless it is
 * ignored. A fault's signals (SIGSEGV and its kind) are left alone: what a
 * crash leaves, the next start removes. */
void catch_ending_signals()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    std::vector<int> sigs = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE,
                             SIGVTALRM, SIGPROF, SIGIO,   SIGXCPU, SIGXFSZ, SIGPWR,  SIGSTKFLT};
    for (int s = SIGRTMIN; s <= SIGRTMAX; s++)
        sigs.push_back(s);
    for (int s : sigs) {
        struct sigaction old{};
        if (sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
            continue;
        struct sigaction sa{};
        sa.sa_handler = remove_temp_dirs_and_end;
        sigfillset(&sa.sa_mask);
        sigaction(s, &sa, nullptr);
    }
}

/* In a child before it runs its program: the directories are not its to
 * remove. */
void uncatch_ending_signals()
{
    for (int s = 1; s <= SIGRTMAX; s++) {
        struct sigaction old{};
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == remove_temp_dirs_and_end)
            signal(s, SIG_DFL);
    }
}

/* Removes every entry of the directory at fd that is not a directory. */
void empty_directory(int fd)
{
    int copy = dup(fd);
    DIR *d = copy >= 0 ? fdopendir(copy) : nullptr;
    if (d == nullptr) {
        if (copy >= 0)
            close(copy);
        return;
    }
    while (dirent *e = readdir(d))
        if (e->d_type != DT_DIR)
            unlinkat(fd, e->d_name, 0);
    closedir(d);
}

/* The directory `name` in the temporary directory, when it is the user's
 * own, marked by a melvo-sim and no longer locked: its melvo-sim is dead. */
void remove_if_dead(int root, const char *name)
{
    struct stat st;
    if (fstatat(root, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return;
    int fd = openat(root, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat lock;
    if (fstatat(fd, "lock", &lock, AT_SYMLINK_NOFOLLOW) == 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
        empty_directory(fd);
        unlinkat(root, name, AT_REMOVEDIR);
    }
    close(fd);
}

} // namespace

void sim_remove_dead_temp_dirs()
{
    int root = open(temp_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return;
    int copy = dup(root);
    if (DIR *d = copy >= 0 ? fdopendir(copy) : nullptr) {
        const size_t prefix = strlen("melvo-sim.");
        while (dirent *e = readdir(d))
            if (strncmp(e->d_name, "melvo-sim.", prefix) == 0 && strlen(e->d_name) == prefix + 6)
                remove_if_dead(root, e->d_name);
        closedir(d);
    } else if (copy >= 0) {
        close(copy);
    }
    close(root);
}

bool sim_temp_dir_make(std::string &dir)
{
    catch_ending_signals();
    temp_dir *slot = nullptr;
    for (temp_dir &d : temp_dirs)
        if (!d.used && slot == nullptr)
            slot = &d;
    dir = temp_root() + "/melvo-sim.XXXXXX";
    if (slot == nullptr || dir.size() + 8 >= sizeof slot->path) {
        errno = slot == nullptr ? EMFILE : ENAMETOOLONG;
        dir.clear();
        return false;
    }
    if (mkdtemp(dir.data()) == nullptr) {
        dir.clear();
        return false;
    }
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int mark = fd >= 0 && flock(fd, LOCK_EX) == 0
                   ? openat(fd, "lock", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                   : -1;
    if (mark < 0) {
        const int e = errno;
        if (fd >= 0)
            close(fd);
        rmdir(dir.c_str());
        dir.clear();
        errno = e;
        return false;
    }
    dprintf(mark, "%ld\n", static_cast<long>(getpid()));
    close(mark);
    snprintf(slot->path, sizeof slot->path, "%s", dir.c_str());
    for (int i = 0; i < kTempEntriesCount; i++)
        snprintf(slot->entries[i], sizeof slot->entries[i], "%s/%s", dir.c_str(), kTempEntries[i]);
    slot->fd = fd;
    slot->used = 1;
    return true;
}

void sim_temp_dir_remove(std::string &dir)
{
    for (temp_dir &d : temp_dirs)
        if (d.used && dir == d.path) {
            d.used = 0;
            remove_temp_dir(d);
            close(d.fd);
        }
    dir.clear();
}

namespace {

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
    if (!sim_temp_dir_make(p.dir)) {
        fprintf(stderr, "melvo-sim: cannot make a directory for the board's socket: %s\n", strerror(errno));
        return false;
    }
    p.socket_path = p.dir + "/board";
    if (vremote_serve(p.socket_path.c_str()) != 0) {
        fprintf(stderr, "melvo-sim: cannot serve the board on %s: %s\n", p.socket_path.c_str(), strerror(errno));
        sim_temp_dir_remove(p.dir);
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
        uncatch_ending_signals();
        signal(SIGQUIT, quit == remove_temp_dirs_and_end ? SIG_DFL : quit);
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
    sim_temp_dir_remove(p.dir);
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
