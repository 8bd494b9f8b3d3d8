/*
 * The preload library behind `melvo-sim run`: brings the virtual board into
 * an unmodified program. The board's tty path (MELVO_SIM_TTY, default
 * /dev/ttyACM0) leads to the MCU that melvo-sim serves (MELVO_SIM_TTY_TARGET),
 * or to one served in this process when no target is given; the concentrator's
 * spidev node (MELVO_SIM_SPI, default /dev/spidev0.0) is answered here, and
 * so is the kesto's own (MELVO_SIM_KESTO_SPI, default /dev/spidev0.1).
 */
#include "vboard.h"
#include "vdrenn.h"
#include "volvex.h"
#include "vkesto.h"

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
    vboard_config cfg;
    vboard_config_default(&cfg);
    cfg.log_limit = 1000; /* the program may run for hours */
    cfg.tty_link = env_or("MELVO_SIM_TTY", "/dev/ttyACM0");
    cfg.tty_target = getenv("MELVO_SIM_TTY_TARGET");
    cfg.spi_path = env_or("MELVO_SIM_SPI", "/dev/spidev0.0");
    cfg.i2c_path = env_or("MELVO_SIM_I2C", "/dev/i2c-1"); /* with the board's AD5338R */
    if (const char *v = getenv("MELVO_SIM_VERSION"))
        snprintf(cfg.version, sizeof cfg.version, "%s", v);
    if (const char *t = getenv("MELVO_SIM_TEMPERATURE"))
        cfg.temperature_centi = static_cast<int16_t>(strtod(t, nullptr) * 100.0);
    cfg.verbose = getenv("MELVO_SIM_VERBOSE") != nullptr;
    if (vboard_start(&cfg) != 0) {
        fprintf(stderr, "melvo-sim: cannot start the virtual board in this process\n");
        return;
    }
    /* The front-end radios behind the multiplexer, as melvo-sim has them. */
    volvex_attach();
    if (const char *mux = getenv("MELVO_SIM_DRENN"))
        vdrenn_attach(static_cast<uint8_t>(strtoul(mux, nullptr, 0)));
    /* The kesto behind the MCU's device selector 1 and on its own spidev node. */
    if (vkesto_attach(nullptr, env_or("MELVO_SIM_KESTO_SPI", "/dev/spidev0.1")) != 0)
        fprintf(stderr, "melvo-sim: cannot attach the kesto in this process\n");
}

} // namespace
