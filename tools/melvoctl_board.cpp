/*
 * What melvoctl's commands share that needs the board: where a command's
 * board is when no link option named one (the board of melvo-sim, a board
 * of melvo-sim started for the command under --virtual, or the board's
 * usual node), and the opening and closing of the concentrator link (see
 * melvoctl_common.h). melvoctl holds no board of its own: under --virtual
 * it runs itself again under `melvo-sim run`, so that a gateway's melvoctl
 * reaches its devices through the C library alone.
 */
#include "melvoctl_common.h"

#include "melvo_com.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef MELVOCTL_BINDIR
#define MELVOCTL_BINDIR "/usr/bin"
#endif

namespace {

/* Set in the run that --virtual starts, so that it knows the board is its
 * own for this command only. */
constexpr const char *kVirtualMark = "MELVOCTL_VIRTUAL";

std::vector<char *> command_line;

/* The board of melvo-sim (run, replay or record), when melvoctl runs under it. */
bool under_sim()
{
    const char *socket = getenv("MELVO_SIM_SOCKET");
    return socket != nullptr && socket[0] != '\0';
}

/* Where the board usually is on a gateway. */
const char *usual_node(int com_type)
{
    return com_type == CNX_COM_USB ? "/dev/ttyACM0" : "/dev/spidev0.0";
}

bool is_program(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string own_path()
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    exe[n] = '\0';
    return exe;
}

/* melvo-sim: beside melvoctl (installed), where the build tree puts it,
 * in the install's bindir, or on PATH; "" when none is there. */
std::string find_sim()
{
    std::string self = own_path();
    std::string dir = self.empty() ? "" : self.substr(0, self.rfind('/'));
    std::vector<std::string> places;
    if (!dir.empty()) {
        places.push_back(dir + "/melvo-sim");
        places.push_back(dir + "/../sim/melvo-sim");
    }
    places.push_back(std::string(MELVOCTL_BINDIR) + "/melvo-sim");
    const char *path = getenv("PATH");
    std::string list = path != nullptr ? path : "";
    for (size_t from = 0; from <= list.size();) {
        size_t colon = list.find(':', from);
        std::string d = list.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        if (!d.empty())
            places.push_back(d + "/melvo-sim");
        if (colon == std::string::npos)
            break;
        from = colon + 1;
    }
    for (const std::string &p : places)
        if (is_program(p))
            return p;
    return "";
}

/* The melvo-sim command melvoctl runs under ("run", "replay", "record"),
 * as the nearest melvo-sim names it in the environment of what it starts. */
std::string sim_command()
{
    const char *command = getenv("MELVO_SIM_COMMAND");
    if (command != nullptr && *command != '\0')
        return command;
    return getenv("MELVO_SIM_PASS_OTHERS") != nullptr ? "record" : "run";
}

} // namespace

bool melvoctl_virtual = false;

void melvoctl_remember_command_line(int argc, char **argv)
{
    command_line.assign(argv, argv + argc);
}

bool melvoctl_under_run()
{
    return under_sim();
}

bool melvoctl_on_virtual_board()
{
    const char *mark = getenv(kVirtualMark);
    return melvoctl_virtual && under_sim() && mark != nullptr && mark[0] != '\0';
}

void melvoctl_virtual_note(const char *node)
{
    melvoctl_note("--virtual: using the virtual board of melvo-sim run (%s), for this command only", node);
}

const char *melvoctl_sim_board()
{
    static std::string named;
    std::string command = sim_command();
    if (command == "replay")
        named = "the board of melvo-sim replay's trace";
    else if (command == "record")
        named = "the real board, recorded by melvo-sim record";
    else
        named = "the board of melvo-sim " + command;
    return named.c_str();
}

const char *melvoctl_sim_node(const char *variable, const char *usual)
{
    const char *path = getenv(variable);
    return path != nullptr && path[0] == '/' ? path : usual;
}

int melvoctl_enter_virtual(const std::vector<std::string> &sim_options)
{
    if (under_sim())
        return 0;
    std::string sim = find_sim();
    if (sim.empty()) {
        melvoctl_note("--virtual runs the command on a board of melvo-sim, which is not installed (package "
                      "melvo-sim)");
        return -1;
    }
    std::string self = own_path();
    std::vector<std::string> words{sim, "run"};
    words.insert(words.end(), sim_options.begin(), sim_options.end());
    words.push_back("--");
    words.push_back(self.empty() ? command_line[0] : self);
    for (size_t i = 1; i < command_line.size(); i++)
        words.push_back(command_line[i]);
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    setenv(kVirtualMark, "1", 1);
#if defined(__SANITIZE_ADDRESS__)
    /* A build with the address sanitizer: melvo-sim's preload library comes
     * before its runtime in the run, which the runtime refuses unless told. */
    const char *asan = getenv("ASAN_OPTIONS");
    std::string options = std::string(asan != nullptr && asan[0] != '\0' ? asan : "");
    setenv("ASAN_OPTIONS", (options + (options.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
#endif
    fflush(stdout);
    fflush(melvoctl_out);
    execv(sim.c_str(), argv.data());
    melvoctl_note("cannot run %s: %s", sim.c_str(), strerror(errno));
    return -1;
}

int melvoctl_find_board(melvoctl_link &link, const char *ways, const std::vector<std::string> &sim_options)
{
    if (melvoctl_virtual && melvoctl_enter_virtual(sim_options) != 0)
        return -1;
    if (under_sim()) {
        link.path = melvoctl_sim_node(link.com_type == CNX_COM_USB ? "MELVO_SIM_TTY" : "MELVO_SIM_SPI",
                                      usual_node(link.com_type));
        if (melvoctl_on_virtual_board())
            melvoctl_virtual_note(link.path);
        else
            melvoctl_note("no --usb or --spi given: using %s (%s)", melvoctl_sim_board(), link.path);
        return 0;
    }
    const char *usual = usual_node(link.com_type);
    if (access(usual, F_OK) != 0) {
        melvoctl_note("no board at %s (%s); give %s", usual, strerror(errno), ways);
        return -1;
    }
    link.path = usual;
    melvoctl_note("no --usb or --spi given: using %s", link.path);
    return 0;
}

namespace {

/* Why a path that opened is no board's node, for the line after the
 * library's "failed to configure COM port": "" when nothing says so. */
std::string not_a_device(const melvoctl_link &link)
{
    struct stat st;
    if (stat(link.path, &st) != 0)
        return "";
    if (S_ISDIR(st.st_mode))
        return ": it is a directory";
    if (link.com_type == CNX_COM_USB && !S_ISCHR(st.st_mode))
        return ": it is not a serial port (a regular file or other non-terminal)";
    if (link.com_type == CNX_COM_SPI && !S_ISCHR(st.st_mode))
        return ": it is not a spidev device";
    return "";
}

} // namespace

int melvoctl_open(melvoctl_link &link)
{
    if (link.path == nullptr && melvoctl_find_board(link, "--usb PATH, --spi PATH or --virtual") != 0)
        return -1;
    if (cnx_com_open(link.com_type, link.path) != 0) {
        melvoctl_note("cannot open the concentrator link on %s%s", link.path, not_a_device(link).c_str());
        if (cnx_com_target() != nullptr)
            cnx_com_close();
        return -1;
    }
    return 0;
}

int melvoctl_close(int status)
{
    if (cnx_com_close() != 0) {
        melvoctl_note("closing the link failed");
        return MELVOCTL_EXIT_FAILURE;
    }
    return status;
}
