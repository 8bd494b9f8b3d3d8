/*
 * Preload library of the modemcheck suite: gives the program's fixed UART
 * path to a test's pseudo-terminal, through the virtual board's device layer,
 * without touching the program. MODEMCHECK_TTY names the terminal (or any
 * other path) that /dev/ttyAMA0 leads to; without it the UART is absent, as
 * on a host without one. Either way a real /dev/ttyAMA0 is never opened.
 */
#include "vdev.h"

#include <cstdlib>

namespace {

__attribute__((constructor)) void modemcheck_tty_start()
{
    const char *target = getenv("MODEMCHECK_TTY");
    if (target != nullptr && target[0] != '\0')
        vdev_redirect("/dev/ttyAMA0", target);
    vdev_set_active(1);
}

} // namespace
