/*
 * The preload library behind `melvo-sim run`: brings the virtual board into
 * an unmodified program. Under melvo-sim (MELVO_SIM_SOCKET set) every path
 * the board declares, its tty and its device nodes, reaches the one board
 * that melvo-sim holds, so that all the program's processes meet the same
 * registers on every road. Preloaded on its own, it starts a board in this
 * process: the tty path (MELVO_SIM_TTY, default /dev/ttyACM0), the
 * concentrator's spidev node (MELVO_SIM_SPI, default /dev/spidev0.0), the
 * kesto's (MELVO_SIM_KESTO_SPI, default /dev/spidev0.1) and the DAC's I2C bus
 * (MELVO_SIM_I2C, default /dev/i2c-1). Under `melvo-sim record`
 * (MELVO_SIM_PASS_OTHERS set) the devices it does not record stay the host's.
 */
#include "vboard.h"
#include "vdev.h"
#include "vdrenn.h"
#include "vkesto.h"
#include "volvex.h"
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
        } else if (getenv("MELVO_SIM_PASS_OTHERS") != nullptr) {
            /* Under `melvo-sim record`: the devices it does not record are
             * the host's own, reached as they are. */
            vdev_set_active(0);
        }
        return;
    }
    vboard_config cfg;
    vboard_config_default(&cfg);
    cfg.log_limit = 1000; /* the program may run for hours */
    cfg.tty_link = env_or("MELVO_SIM_TTY", "/dev/ttyACM0");
    cfg.spi_path = env_or("MELVO_SIM_SPI", "/dev/spidev0.0");
    cfg.i2c_path = env_or("MELVO_SIM_I2C", "/dev/i2c-1"); /* with the board's AD5338R */
    if (vboard_start(&cfg) != 0) {
        fprintf(stderr, "melvo-sim: cannot start the virtual board in this process\n");
        return;
    }
    /* The other chips, as melvo-sim has them. */
    volvex_attach();
    if (const char *mux = getenv("MELVO_SIM_DRENN"))
        vdrenn_attach(static_cast<uint8_t>(strtoul(mux, nullptr, 0)));
    if (vkesto_attach(nullptr, env_or("MELVO_SIM_KESTO_SPI", "/dev/spidev0.1")) != 0)
        fprintf(stderr, "melvo-sim: cannot attach the kesto in this process\n");
    vdev_adopt_inherited();
}

} // namespace
