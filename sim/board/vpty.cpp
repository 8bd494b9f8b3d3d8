/*
 * Pseudo-terminals for the board's serial ports.
 */
#include "vpty.h"

#include <cerrno>
#include <chrono>
#include <sys/ioctl.h>
#include <thread>
#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

int vpty_open(std::string &slave_path, vpty_mode mode)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master < 0)
        return -1;
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        const int saved = errno;
        close(master);
        errno = saved;
        return -1;
    }
    termios tio{};
    if (tcgetattr(master, &tio) == 0) {
        if (mode == vpty_mode::raw)
            cfmakeraw(&tio);
        else /* bytes waiting for the host are not sent back to the board as if they were its input */
            tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE);
        tcsetattr(master, TCSANOW, &tio);
    }
    slave_path = name;
    return master;
}

void vpty_let_program_read(int slave)
{
    for (int ms = 0; slave >= 0 && ms < 200; ms++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        int waiting = 0;
        if (ioctl(slave, FIONREAD, &waiting) != 0 || waiting <= 0)
            return;
    }
}
