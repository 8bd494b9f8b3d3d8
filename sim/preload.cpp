/*
 * The preload library behind `melvo-sim run`: brings the virtual board into
 * an unmodified program. Under melvo-sim (MELVO_SIM_SOCKET set) every path
 * the board declares, its tty and its device nodes, reaches the one board
 * that melvo-sim holds, so that all the program's processes meet the same
 * registers on every road. Preloaded on its own, it starts a board in this
 * process: the tty path (MELVO_SIM_TTY, default /dev/ttyACM0) and the
 * concentrator's spidev node (MELVO_SIM_SPI, default /dev/spidev0.0).
 */
#include "vboard.h"
#include "vdev.h"
#include "vremote.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *env_or(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    return (v != nullptr && v[0] != '\0') ? v : fallback;
}

__attribute__((constructor)) void melvo_sim_preload_start()
{
    if (const char *socket_path = getenv("MELVO_SIM_SOCKET")) {
        if (vremote_attach(socket_path) != 0) {
            fprintf(stderr, "melvo-sim: cannot reach the virtual board at %s: %s\n", socket_path, strerror(errno));
            /* The board's devices are absent, never the host's own. */
            vdev_set_active(1);
        }
        return;
    }
    vboard_config cfg;
    vboard_config_default(&cfg);
    cfg.log_limit = 1000; /* the program may run for hours */
    cfg.tty_link = env_or("MELVO_SIM_TTY", "/dev/ttyACM0");
    cfg.spi_path = env_or("MELVO_SIM_SPI", "/dev/spidev0.0");
    if (vboard_start(&cfg) != 0)
        fprintf(stderr, "melvo-sim: cannot start the virtual board in this process\n");
}

} // namespace
