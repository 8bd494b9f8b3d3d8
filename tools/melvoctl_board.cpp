/*
 * What melvoctl's commands share that needs the board: where a command's
 * board is when no link option named one (the board of `melvo-sim run`, the
 * built-in virtual board under --virtual, or the board's usual node), and
 * the opening and closing of the concentrator link (see melvoctl.h).
 */
#include "melvoctl.h"

#include "melvo_com.h"
#include "vboard.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void stop_board()
{
    vboard_stop();
}

/* The board of `melvo-sim run` (or replay), when melvoctl runs under it. */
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

/* Starts the built-in virtual board with the chips `attach` adds. */
int start_virtual_board(void (*attach)())
{
    vboard_config cfg;
    vboard_config_default(&cfg);
    cfg.tty_link = "/dev/ttyACM0";
    cfg.spi_path = "/dev/spidev0.0";
    if (vboard_start(&cfg) != 0) {
        melvoctl_note("cannot start the virtual board: %s", strerror(errno));
        return -1;
    }
    atexit(stop_board);
    if (attach != nullptr)
        attach();
    return 0;
}

} // namespace

bool melvoctl_virtual = false;

bool melvoctl_under_run()
{
    return under_sim();
}

const char *melvoctl_sim_node(const char *variable, const char *usual)
{
    const char *path = getenv(variable);
    return path != nullptr && path[0] == '/' ? path : usual;
}

int melvoctl_find_board(melvoctl_link &link, const char *ways, void (*attach)())
{
    if (under_sim()) {
        link.path = melvoctl_sim_node(link.com_type == CNX_COM_USB ? "MELVO_SIM_TTY" : "MELVO_SIM_SPI",
                                      usual_node(link.com_type));
        melvoctl_note("no --usb or --spi given: using the board of melvo-sim run (%s)", link.path);
        return 0;
    }
    if (melvoctl_virtual) {
        if (start_virtual_board(attach) != 0)
            return -1;
        link.path = usual_node(link.com_type);
        if (link.com_type == CNX_COM_USB)
            melvoctl_note("--virtual: using the built-in virtual board (%s -> %s), for this command only", link.path,
                 vboard_tty_path());
        else
            melvoctl_note("--virtual: using the built-in virtual board (%s), for this command only", link.path);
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
