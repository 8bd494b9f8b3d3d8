/*
 * The virtual board: started and stopped here, with the logs of what the
 * host did and the plug-in points for the chips (see vboard_parts.h for
 * the other parts).
 */
#include "vboard.h"
#include "vboard_parts.h"
#include "vpty.h"
#include "vdev.h"
#include "vi2c.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace vboard_parts;

namespace {

/* The parts on the board's own I2C bus: plain storage, filled by the models'
 * constructors before any dynamic initialization of this file could run. */
vboard_i2c_part i2c_parts[VBOARD_I2C_PARTS];
size_t i2c_part_count;

// Parts run in the order they were added, each with the same bus path and config.
void attach_i2c_parts(const char *bus, const vboard_config *cfg)
{
    for (size_t i = 0; i < i2c_part_count; i++)
        i2c_parts[i](bus, cfg);
}

// Called by vboard_stop with the board's mutex held and the MCU thread already joined. It undoes
// what vboard_start declared: spidev nodes, tty redirection, I2C bus.
void stop_locked_parts()
{
    // The board owns these nodes. Each path is forgotten before its node is deleted, because the
    // path string lives inside the node.
    for (spidev_node *n : B().spidevs) {
        vdev_forget(n->path.c_str());
        delete n;
    }
    B().spidevs.clear();
    if (!B().tty_link.empty())
        vdev_forget(B().tty_link.c_str());
    if (!B().i2c_path.empty())
        vi2c_forget_bus(B().i2c_path.c_str());
}

} // namespace

extern "C" {

void vboard_config_default(vboard_config *cfg)
{
    *cfg = vboard_config{};
    // Ten bytes are the nine characters plus the terminating NUL, which fills the version field
    // exactly.
    memcpy(cfg->version, "V00.02.06", 10);
    cfg->id_words[0] = 0x4D454C56; /* "MELV" */
    cfg->id_words[1] = 0x00000001;
    cfg->id_words[2] = 0x00000002;
    // Hundredths of a degree, so 2500 is 25.00 degrees.
    cfg->temperature_centi = 2500;
}

// A null config means the defaults, whose paths are all null: no redirection, spidev node or I2C
// bus is declared, and the board is reached through vboard_tty_path().
int vboard_start(const vboard_config *cfg)
{
    vboard_config defaults;
    if (cfg == nullptr) {
        vboard_config_default(&defaults);
        cfg = &defaults;
    }
    // Ends a board still running, so its thread and descriptors are gone before the state below is
    // reset.
    vboard_stop();

    std::unique_lock<std::recursive_mutex> lock(B().mx);
    // A shallow copy: the path pointers still belong to the caller, so the paths used later are
    // copied into strings here. Of tty_target only its being null is tested again, in
    // vboard_replug.
    B().cfg = *cfg;
    B().cfg.version[9] = '\0';
    B().tty_link = cfg->tty_link ? cfg->tty_link : "";
    B().spi_path = cfg->spi_path ? cfg->spi_path : "";
    B().requests.clear();
    B().handled = 0;
    B().gpio.clear();
    B().spi_log.clear();
    memset(B().regs, 0, sizeof B().regs);
    // Attached devices and armed faults do not survive a start, so a test attaches and arms after
    // it.
    for (spi_route &r : B().mux)
        r = spi_route{};
    B().aux = spi_route{};
    for (fault &f : B().faults)
        f = fault{};
    B().request_number = 0;
    B().deaf_ms = 0;
    B().deaf_spell = false;
    B().deaf_keep = false;
    B().last_answer.clear();
    B().spidev_fault = VBOARD_SPIDEV_OK;
    B().spidev_fault_times = 0;
    B().spidev_fault_skip = 0;
    B().boot = std::chrono::steady_clock::now();

    // With a target given there is no pty, wake pipe or MCU thread here; the tty link is simply
    // redirected to that path.
    if (cfg->tty_target != nullptr) {
        B().tty_path = cfg->tty_target;
    } else {
        B().master = vpty_open(B().tty_path, vpty_mode::fresh);
        if (B().master < 0)
            return -1;
        /* Our own hold on the slave keeps the pty alive between the host's
         * opens, as a USB serial device stays while nobody has it open. */
        B().slave_keep = ::open(B().tty_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        // Written before the MCU thread exists, so these bytes come ahead of any answer. The
        // length is capped at the array: a pending_len of 100 writes 64.
        if (B().cfg.pending_len > 0)
            write_all(B().master, B().cfg.pending, std::min(B().cfg.pending_len, sizeof B().cfg.pending));
        if (pipe2(B().wake, O_CLOEXEC) != 0) {
            close(B().master);
            return -1;
        }
        B().mcu = std::thread(mcu_loop, B().master, B().wake[0]);
    }
    B().running = true;
    lock.unlock();

    if (!B().tty_link.empty())
        vdev_redirect(B().tty_link.c_str(), B().tty_path.c_str());
    if (!B().spi_path.empty())
        vboard_declare_spidev(B().spi_path.c_str(), bus_concentrator, nullptr);
    B().i2c_path = cfg->i2c_path ? cfg->i2c_path : "";
    if (!B().i2c_path.empty() && vi2c_declare_bus(B().i2c_path.c_str()) == 0)
        attach_i2c_parts(B().i2c_path.c_str(), cfg);
    // Switched on last, once the redirections and nodes above are in place.
    vdev_set_active(1);
    return 0;
}

void vboard_stop(void)
{
    std::unique_lock<std::recursive_mutex> lock(B().mx);
    if (!B().running)
        return;
    B().running = false;
    // The thread is moved out and joined with the mutex released, so it can still take the mutex
    // on its way out.
    std::thread mcu = std::move(B().mcu);
    int wake = B().wake[1];
    lock.unlock();
    // One byte in the pipe wakes the MCU thread, which holds the read end.
    if (wake >= 0) {
        char c = 1;
        (void)!write(wake, &c, 1);
    }
    if (mcu.joinable())
        mcu.join();
    lock.lock();
    vdev_set_active(0);
    stop_locked_parts();
    // Closed only after the join, so the thread never uses a descriptor number that has been
    // reused. The -1 marks each as absent.
    for (int *fd : {&B().master, &B().slave_keep, &B().wake[0], &B().wake[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

int vboard_running(void)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    return B().running ? 1 : 0;
}

// The pointer is into the board's own string, so copy it if it must outlast a vboard_start or
// vboard_replug.
const char *vboard_tty_path(void)
{
    return B().tty_path.c_str();
}

size_t vboard_request_count(void)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    return B().requests.size();
}

// Returns the full length even when the copy is cut: a 20-byte request with capacity 8 copies 8
// bytes and returns 20. A null buf just asks for the length; an index past the end gives 0.
size_t vboard_request(size_t index, uint8_t *buf, size_t capacity)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    if (index >= B().requests.size())
        return 0;
    const auto &r = B().requests[index];
    if (buf != nullptr)
        memcpy(buf, r.data(), std::min(capacity, r.size()));
    return r.size();
}

void vboard_clear_log(void)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    B().requests.clear();
    B().handled = 0;
    B().gpio.clear();
    B().spi_log.clear();
}

int vboard_wait_requests(size_t count, int timeout_ms)
{
    std::unique_lock<std::recursive_mutex> lock(B().mx);
    // The count runs from the last vboard_clear_log or start, which zero it. If it is already
    // reached, the wait returns at once.
    bool done = B().cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return B().handled >= count; });
    return done ? 0 : -1;
}

size_t vboard_gpio_count(void)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    return B().gpio.size();
}

int vboard_gpio_get(size_t index, vboard_gpio_write *out)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    if (out == nullptr || index >= B().gpio.size())
        return -1;
    *out = B().gpio[index];
    return 0;
}

uint8_t vboard_reg_get(uint16_t address)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    return B().regs[address];
}

void vboard_set_version(const char *version)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    // Longer text is cut to nine characters and always terminated.
    snprintf(B().cfg.version, sizeof B().cfg.version, "%s", version);
}

void vboard_set_temperature(int16_t centi)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    B().cfg.temperature_centi = centi;
}

int vboard_replug(void)
{
    std::unique_lock<std::recursive_mutex> lock(B().mx);
    // A master descriptor still open means no hang-up has happened, and a board served elsewhere
    // has no MCU to plug in.
    if (!B().running || B().master >= 0 || B().cfg.tty_target != nullptr)
        return 0;
    /* The MCU's thread ended with the hang-up. */
    std::thread old = std::move(B().mcu);
    lock.unlock();
    if (old.joinable())
        old.join();
    lock.lock();
    B().master = vpty_open(B().tty_path, vpty_mode::fresh);
    if (B().master < 0)
        return -1;
    B().slave_keep = ::open(B().tty_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The wake pipe from vboard_start is reused, so vboard_stop can end this thread too.
    B().mcu = std::thread(mcu_loop, B().master, B().wake[0]);
    // Copied under the mutex because the redirection runs after it is released.
    std::string link = B().tty_link, pty = B().tty_path;
    lock.unlock();
    if (!link.empty())
        vdev_redirect(link.c_str(), pty.c_str());
    return 1;
}

void vboard_reg_set(uint16_t address, uint8_t value)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    B().regs[address] = value;
}

int vboard_add_i2c_part(vboard_i2c_part attach)
{
    // A ninth part is refused and the eight already listed stay.
    if (i2c_part_count >= VBOARD_I2C_PARTS)
        return -1;
    i2c_parts[i2c_part_count++] = attach;
    return 0;
}

// Replaces whatever was attached to this target; the route lasts until the next vboard_start.
void vboard_attach_mux_device(uint8_t mux_target, vboard_spi_device dev, void *ctx)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    B().mux[mux_target] = spi_route{dev, ctx};
}

void vboard_attach_aux_device(vboard_spi_device dev, void *ctx)
{
    std::lock_guard<std::recursive_mutex> lock(B().mx);
    B().aux = spi_route{dev, ctx};
}
} // extern "C"
