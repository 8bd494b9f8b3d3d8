/*
 * What the parts of the virtual board share inside it: the board's state
 * under its one lock, and the pieces that one part hands another. Only the
 * board's own sources include this; everything else goes through vboard.h.
 *
 *   vboard.cpp         start and stop, the logs, the plug-in points
 *   vboard_mcu.cpp     the MCU's side of the serial protocol and its faults
 *   vboard_regs.cpp    the concentrator's register file and the SPI buses
 *   vboard_spidev.cpp  the spidev nodes and their faults
 */
#ifndef MELVO_VBOARD_PARTS_H
#define MELVO_VBOARD_PARTS_H

#include "vboard.h"
#include "vdev.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vboard_parts __attribute__((visibility("hidden"))) {

/* Protocol constants of the MCU, as the board firmware knows them. */
constexpr size_t kHeaderSize = 4;
constexpr size_t kMaxPayload = 4200;
constexpr uint8_t kAckOffset = 0x40;
constexpr uint8_t kReqPing = 0x00, kReqGetStatus = 0x01, kReqWriteGpio = 0x04, kReqMultipleSpi = 0x06;
constexpr uint8_t kRecordTransfer = 1, kRecordRmw = 2;
constexpr uint8_t kSpiOk = 0, kSpiWrongParam = 2;
/* The kernel's default spidev buffer: a larger message is refused. */
constexpr size_t kSpidevBufsiz = 4096;

struct spi_route {
    vboard_spi_device dev = nullptr;
    void *ctx = nullptr;
};

struct spidev_node {
    std::string path;
    spi_route route;
    uint8_t mode = 0;
    uint8_t bits = 8;
    uint32_t speed_hz = 500000;
    uint8_t lsb_first = 0;
};

struct fault {
    vboard_fault_kind kind = VBOARD_FAULT_NONE;
    int req_type = -1;
    unsigned after = 0;
    int times = 0;
    uint32_t param = 0;
};

struct board {
    /* Guards everything below. Recursive, because the radio models plugged
     * into the buses are called with it held and may look at the board. */
    std::recursive_mutex mx;
    std::condition_variable_any cv;

    bool running = false;
    vboard_config cfg{};
    std::string tty_path;
    std::string tty_link, spi_path;
    std::string i2c_path;
    int master = -1;
    int slave_keep = -1;
    int wake[2] = {-1, -1};
    std::thread mcu;
    std::chrono::steady_clock::time_point boot;

    std::vector<std::vector<uint8_t>> requests;
    size_t handled = 0;
    std::vector<vboard_gpio_write> gpio;
    std::vector<vboard_spi_transfer> spi_log;

    uint8_t regs[VBOARD_REG_FILE_SIZE] = {};
    spi_route mux[256];
    spi_route aux;
    std::vector<spidev_node *> spidevs;

    fault faults[4];
    unsigned deaf_ms = 0; /* set by a DEAF fault for the MCU loop */
    bool deaf_spell = false; /* the MCU loop is deaf right now */
    bool deaf_keep = false; /* DEAF_KEEP: what came meanwhile stays */
    std::vector<uint8_t> last_answer; /* for STALE */
    unsigned request_number = 0;
    unsigned clears = 0; /* vboard_fault_clear calls, for a fault's nap to see */
    vboard_spidev_fault_kind spidev_fault = VBOARD_SPIDEV_OK;
    int spidev_fault_times = 0;
    unsigned spidev_fault_skip = 0;
};

/* The one board of this program (or preload library), made on first use and
 * never destroyed: a preloaded board starts from a constructor, before or
 * after the static objects would be built, and must outlive the program's
 * own destructors. */
inline board &B()
{
    static board *b = new board;
    return *b;
}

/* The logs keep everything unless the board runs for long. Called with B().mx held. */
template <typename T, typename V>
void log_entry(std::vector<T> &log, V &&entry)
{
    if (B().cfg.log_limit == 0 || log.size() < B().cfg.log_limit)
        log.emplace_back(std::forward<V>(entry));
}

inline uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline void put_be16(uint8_t *p, size_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline void log_bytes(const char *what, const uint8_t *bytes, size_t len)
{
    std::string line = std::string("melvo-sim: ") + what;
    char hex[4];
    for (size_t i = 0; i < len && i < 48; i++) {
        snprintf(hex, sizeof hex, " %02X", bytes[i]);
        line += hex;
    }
    if (len > 48)
        line += " ...";
    fprintf(stderr, "%s (%zu bytes)\n", line.c_str(), len);
}

/* The register file and the buses (vboard_regs.cpp); called with B().mx held. */
int concentrator_bus(const uint8_t *tx, uint8_t *rx, size_t len);
int aux_bus(const uint8_t *tx, uint8_t *rx, size_t len);
int bus_concentrator(void *, const uint8_t *tx, uint8_t *rx, size_t len);

/* The MCU (vboard_mcu.cpp): serves the host on the pty's master until the
 * board stops or the MCU hangs up. */
void mcu_loop(int fd, int wake);
bool write_all(int fd, const uint8_t *bytes, size_t len);

/* The spidev nodes (vboard_spidev.cpp). */
extern const vdev_ops spidev_ops;

} // namespace vboard_parts

#endif /* MELVO_VBOARD_PARTS_H */
