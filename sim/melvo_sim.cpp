/*
 * melvo-sim: the virtual board as a program.
 *
 *   melvo-sim serve [--link PATH] [OPTIONS]
 *       serves the MCU on a pseudo-terminal, prints its path and runs until
 *       interrupted; any program can open that path as the board's USB port.
 *   melvo-sim run [--tty PATH] [--spi PATH] [OPTIONS] -- PROGRAM [ARGS...]
 *       runs an unmodified program against the board: its tty path leads to
 *       the MCU served here, its spidev node is answered inside the program.
 */
#include "vboard.h"
#include "vdrenn.h"
#include "volvex.h"
#include "vkesto.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *const usage_text =
    "usage: melvo-sim serve [--link PATH] [--verbose] [--version TEXT] [--temperature DEGREES] [--drenn MUX]\n"
    "       melvo-sim run [--tty PATH] [--spi PATH] [--verbose] [--version TEXT] [--temperature DEGREES]\n"
    "                     [--drenn MUX]\n"
    "                     -- PROGRAM [ARGS...]\n"
    "\n"
    "serve  serve the board's MCU on a pseudo-terminal and print its path; with\n"
    "       --link keep a symlink at PATH pointing to it. Runs until interrupted.\n"
    "run    run PROGRAM against the virtual board: the tty PATH (default\n"
    "       /dev/ttyACM0) leads to the MCU, the spidev PATH (default\n"
    "       /dev/spidev0.0) to the concentrator. Exits with PROGRAM's status.\n"
    "\n"
    "--verbose       log every request and answer on standard error\n"
    "--version TEXT  firmware version the MCU reports (9 characters, default V00.02.06)\n"
    "--temperature C temperature the MCU reports (default 25.0)\n"
    "--drenn MUX     put the command radio at mux target MUX (1 to 255); the register\n"
    "                radios sit at mux targets 1 and 2 unless it takes one of them\n";

int usage(FILE *out, int status)
{
    fputs(usage_text, out);
    return status;
}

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

struct options {
    vboard_config cfg;
    const char *tty = "/dev/ttyACM0";
    const char *spi = "/dev/spidev0.0";
    const char *drenn = nullptr; /* mux target of the command radio, as given */
    int program = -1; /* argv index of PROGRAM for run */
};

/* Parses the options after the command word; -1 on a usage error. */
int parse(int argc, char **argv, bool run, options &o)
{
    vboard_config_default(&o.cfg);
    o.cfg.log_limit = 1000; /* runs for hours: keep the logs small */
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--verbose") {
            o.cfg.verbose = 1;
        } else if (a == "--link" && !run && has_value) {
            o.cfg.symlink = argv[++i];
        } else if (a == "--tty" && run && has_value) {
            o.tty = argv[++i];
        } else if (a == "--spi" && run && has_value) {
            o.spi = argv[++i];
        } else if (a == "--version" && has_value) {
            snprintf(o.cfg.version, sizeof o.cfg.version, "%s", argv[++i]);
        } else if (a == "--temperature" && has_value) {
            char *end = nullptr;
            double t = strtod(argv[++i], &end);
            if (end == argv[i] || *end != '\0' || t < -327.0 || t > 327.0)
                return -1;
            o.cfg.temperature_centi = static_cast<int16_t>(t * 100.0);
        } else if (a == "--drenn" && has_value) {
            char *end = nullptr;
            unsigned long mux = strtoul(argv[++i], &end, 0);
            if (end == argv[i] || *end != '\0' || mux == 0 || mux > 255)
                return -1;
            o.drenn = argv[i];
        } else if (a == "--" && run && i + 1 < argc) {
            o.program = i + 1;
            return 0;
        } else {
            return -1;
        }
    }
    return run ? -1 : 0;
}

/* The front-end radios behind the multiplexer of a started board. */
void attach_radios(const options &o)
{
    volvex_attach();
    if (o.drenn != nullptr)
        vdrenn_attach(static_cast<uint8_t>(strtoul(o.drenn, nullptr, 0)));
}

int serve(options &o)
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    /* Blocked before the MCU thread starts, so that only sigwait sees them. */
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    if (vboard_start(&o.cfg) != 0) {
        fprintf(stderr, "melvo-sim: cannot create a pseudo-terminal: %s\n", strerror(errno));
        return 1;
    }
    attach_radios(o);
    vkesto_attach(nullptr, nullptr); /* the kesto behind the MCU's device selector 1 */
    printf("%s\n", vboard_tty_path());
    fflush(stdout);
    fprintf(stderr, "melvo-sim: serving the MCU on %s%s%s; interrupt to stop\n", vboard_tty_path(),
            o.cfg.symlink ? ", linked from " : "", o.cfg.symlink ? o.cfg.symlink : "");
    int sig = 0;
    sigwait(&stop, &sig);
    vboard_stop();
    return 0;
}

int run(options &o, char **argv)
{
    std::string preload = preload_path();
    if (!file_exists(preload)) {
        fprintf(stderr, "melvo-sim: preload library not found at %s\n", preload.c_str());
        return 1;
    }
    if (vboard_start(&o.cfg) != 0) {
        fprintf(stderr, "melvo-sim: cannot create a pseudo-terminal: %s\n", strerror(errno));
        return 1;
    }
    attach_radios(o);
    if (o.drenn != nullptr)
        setenv("MELVO_SIM_DRENN", o.drenn, 1);
    vkesto_attach(nullptr, nullptr); /* the kesto behind the MCU's device selector 1 */
    const char *old = getenv("LD_PRELOAD");
    std::string ld = preload + (old && *old ? std::string(":") + old : std::string());
    setenv("LD_PRELOAD", ld.c_str(), 1);
    setenv("MELVO_SIM_TTY_TARGET", vboard_tty_path(), 1);
    setenv("MELVO_SIM_TTY", o.tty, 1);
    setenv("MELVO_SIM_SPI", o.spi, 1);

    /* Like a shell, leave ^C to the program and outlive it. */
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    pid_t pid = fork();
    if (pid < 0) {
        perror("melvo-sim: fork");
        vboard_stop();
        return 1;
    }
    if (pid == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        execvp(argv[o.program], argv + o.program);
        fprintf(stderr, "melvo-sim: cannot run %s: %s\n", argv[o.program], strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    vboard_stop();
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage(stderr, 2);
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help")
        return usage(stdout, 0);
    if (cmd != "serve" && cmd != "run") {
        fprintf(stderr, "melvo-sim: unknown command '%s'\n", argv[1]);
        return usage(stderr, 2);
    }
    options o;
    if (parse(argc, argv, cmd == "run", o) != 0)
        return usage(stderr, 2);
    return cmd == "serve" ? serve(o) : run(o, argv);
}
