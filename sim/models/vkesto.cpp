/*
 * The virtual kesto: command decoding, registers, the patch load, spectral
 * scans and the faults the tests ask for. Called by the board with its lock
 * held, from the MCU's thread (device selector 1) or from the thread that
 * made a spidev transfer; the chip's own lock guards its state.
 */
#include "vkesto.h"

#include "vboard.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numbers>
#include <vector>

namespace {

constexpr size_t kImageWords = 386;
constexpr uint16_t kImageBase = 0x8000;
constexpr size_t kImageBytes = 4 * kImageWords;

constexpr uint16_t kRegVersion = 0x0320;
constexpr uint16_t kRegPramControl = 0x0610;
constexpr uint16_t kRegScanControl = 0x089B;
constexpr uint16_t kRegScanStatus = 0x07CD;
constexpr uint16_t kRegScanResults = 0x0401;
constexpr size_t kScanLevels = 33;

constexpr uint8_t kScanNone = 0x00, kScanOnGoing = 0x0F, kScanAborted = 0xF0, kScanCompleted = 0xFF;
constexpr uint8_t kErrorImageCalibration = 0x10;
constexpr int kSpiOk = 0, kSpiFail = 1, kSpiWrongParam = 2;

/* The image the library is built with: a load of anything else is no patch. */
const uint32_t kBuiltImage[kImageWords] = {
#include "kesto_pram_table.inc"
};

using clock_type = std::chrono::steady_clock;

struct chip {
    std::mutex mx;
    vkesto_config cfg{};
    uint8_t regs[65536] = {};
    uint32_t image[kImageWords] = {};
    bool written[kImageBytes] = {};
    bool loading = false;
    bool patched = false;
    bool scanning = false;
    uint16_t nb_scan = 0;
    clock_type::time_point scan_end;
    uint32_t freq_word = 0;
    bool lbt = false;
    unsigned fail_after = 0;
    int fail_times = 0;
    double noise_centre = -1.0, noise_spread = 1.6; /* centre < 0: moves with the frequency */
    std::vector<std::vector<uint8_t>> frames;
    std::vector<vkesto_busy> busy;
};

/* Never destroyed: the board may call in while the program's statics go. */
chip &K()
{
    static chip *k = new chip;
    return *k;
}

void set_version(const char *text)
{
    for (size_t i = 0; i < 15; i++)
        K().regs[kRegVersion + i] = static_cast<uint8_t>(text[i]);
}

/* The tuned frequency, back from the frequency word of command 0x86. */
uint32_t tuned_hz()
{
    return static_cast<uint32_t>((static_cast<uint64_t>(K().freq_word) * 32000000ULL) >> 25);
}

/* The busy channel the receiver hears, or null. */
const vkesto_busy *busy_near(uint32_t hz)
{
    for (const auto &b : K().busy) {
        const uint32_t d = hz > b.freq_hz ? hz - b.freq_hz : b.freq_hz - hz;
        if (d < VKESTO_BUSY_REACH_HZ)
            return &b;
    }
    return nullptr;
}

/* Adds weight times a bell around level index `centre` to share[]. */
void add_bell(double *share, double centre, double sigma, double weight)
{
    for (size_t i = 0; i < kScanLevels; i++) {
        const double d = (static_cast<double>(i) - centre) / sigma;
        share[i] += weight * std::exp(-0.5 * d * d) / (sigma * std::sqrt(2.0 * std::numbers::pi));
    }
}

/* nb_scan samples of what the receiver hears: a bell of noise around a level
 * that moves a little with the frequency, and a busy channel's signal when
 * one is near; the counts add up to nb_scan. */
void fill_histogram()
{
    double share[kScanLevels] = {};
    const vkesto_busy *busy = busy_near(tuned_hz());
    const double floor_centre = K().noise_centre >= 0.0 ? K().noise_centre
                                                        : 18.0 + static_cast<double>((K().freq_word >> 20) % 5);
    const double sigma = K().noise_spread;
    if (busy != nullptr) {
        /* level i is -4 i dBm at an RSSI offset of 0 */
        add_bell(share, floor_centre, sigma, 0.4);
        add_bell(share, std::clamp(-busy->level_dbm / 4.0, 0.0, 31.0), 1.2, 0.6);
    } else {
        add_bell(share, floor_centre, sigma, 1.0);
    }
    uint32_t counts[kScanLevels] = {};
    uint32_t total = 0;
    size_t peak = 0;
    for (size_t i = 0; i < kScanLevels; i++) {
        counts[i] = static_cast<uint32_t>(std::floor(share[i] * K().nb_scan));
        total += counts[i];
        if (counts[i] > counts[peak])
            peak = i;
    }
    /* A narrow bell rounds to a little more than nb_scan. */
    if (total <= K().nb_scan)
        counts[peak] += K().nb_scan - total;
    else
        counts[peak] -= total - K().nb_scan;
    for (size_t i = 0; i < kScanLevels; i++) {
        K().regs[kRegScanResults + 2 * i] = static_cast<uint8_t>(counts[i] >> 8);
        K().regs[kRegScanResults + 2 * i + 1] = static_cast<uint8_t>(counts[i]);
    }
}

void update_scan()
{
    if (K().scanning && clock_type::now() >= K().scan_end) {
        K().scanning = false;
        fill_histogram();
        K().regs[kRegScanStatus] = kScanCompleted;
    }
}

/* The patch takes only when the whole image went in, as the chip was built
 * to expect it, while patch control was on. */
void finish_load()
{
    bool complete = K().loading && K().regs[kRegPramControl] == 0x00;
    for (size_t i = 0; complete && i < kImageBytes; i++) {
        const uint8_t want = static_cast<uint8_t>(K().image[i / 4] >> (8 * (3 - i % 4)));
        complete = K().written[i] && K().regs[kImageBase + i] == want;
    }
    K().loading = false;
    if (complete) {
        K().patched = true;
        set_version(VKESTO_VERSION_PATCHED);
    }
}

void write_register(uint16_t address, uint8_t value)
{
    K().regs[address] = value;
    if (address >= kImageBase && address < kImageBase + kImageBytes)
        K().written[address - kImageBase] = true;
    if (address == kRegPramControl && value == 0x10) {
        K().loading = true;
        memset(K().written, 0, sizeof K().written);
    }
    if (address == kRegScanControl && value == 0x00) {
        K().lbt = false;
        if (K().scanning) {
            K().scanning = false;
            K().regs[kRegScanStatus] = kScanAborted;
        }
    }
}

/* Whether this frame is one the tests asked to fail. */
bool take_fail()
{
    if (K().fail_after > 0) {
        K().fail_after--;
        return false;
    }
    if (K().fail_times == 0)
        return false;
    if (K().fail_times > 0)
        K().fail_times--;
    return true;
}

int answer_frame(const uint8_t *tx, uint8_t *rx, size_t len, bool spidev)
{
    std::lock_guard<std::mutex> lock(K().mx);
    const uint8_t status = K().cfg.status;
    memset(rx, status, len);
    if (len == 0)
        return kSpiWrongParam;
    if (take_fail()) {
        memset(rx, 0, len);
        /* The board applies a short-transfer fault after its devices have
         * answered: armed now, it fails this very transfer. */
        if (spidev)
            vboard_spidev_fault(VBOARD_SPIDEV_SHORT, 1);
        return kSpiFail;
    }
    K().frames.emplace_back(tx, tx + len);

    const uint8_t *p = tx + 1;
    const size_t n = len - 1;
    switch (tx[0]) {
    case 0x0D: /* register write */
        if (n >= 2) {
            const unsigned address = (static_cast<unsigned>(p[0]) << 8) | p[1];
            for (size_t i = 2; i < n; i++)
                write_register(static_cast<uint16_t>(address + i - 2), p[i]);
        }
        break;
    case 0x1D: /* register read: status, status, status, then the registers */
        update_scan();
        if (n >= 2) {
            const unsigned address = (static_cast<unsigned>(p[0]) << 8) | p[1];
            for (size_t i = 4; i < len; i++)
                rx[i] = K().regs[static_cast<uint16_t>(address + i - 4)];
        }
        break;
    case 0x17: /* device errors: status, then two bytes */
        if (len > 2)
            rx[2] = 0;
        if (len > 3)
            rx[3] = K().cfg.calibration_error ? kErrorImageCalibration : 0;
        break;
    case 0xD9:
        finish_load();
        break;
    case 0x86:
        if (n >= 4)
            K().freq_word = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                            (static_cast<uint32_t>(p[2]) << 8) | p[3];
        break;
    case 0x9A:
        K().lbt = true;
        break;
    case 0xC1:
        K().lbt = false;
        break;
    case 0x9B:
        if (n >= 2) {
            K().nb_scan = static_cast<uint16_t>((p[0] << 8) | p[1]);
            K().scanning = true;
            K().regs[kRegScanStatus] = kScanOnGoing;
            for (size_t i = 0; i < 2 * kScanLevels; i++)
                K().regs[kRegScanResults + i] = 0;
            K().scan_end = clock_type::now() + std::chrono::microseconds(static_cast<uint64_t>(K().nb_scan) *
                                                                         K().cfg.scan_us_per_sample);
        }
        break;
    default: /* 0xC0 and the set-up commands: the status byte throughout */
        break;
    }
    return kSpiOk;
}

int bus_mcu(void *, const uint8_t *tx, uint8_t *rx, size_t len)
{
    return answer_frame(tx, rx, len, false);
}

int bus_spidev(void *, const uint8_t *tx, uint8_t *rx, size_t len)
{
    return answer_frame(tx, rx, len, true);
}

} // namespace

extern "C" {

void vkesto_config_default(vkesto_config *cfg)
{
    *cfg = vkesto_config{};
    cfg->status = 0xA3;
    cfg->scan_us_per_sample = 10;
    cfg->calibration_error = 0;
}

int vkesto_attach(const vkesto_config *cfg, const char *spidev_path)
{
    {
        std::lock_guard<std::mutex> lock(K().mx);
        if (cfg != nullptr)
            K().cfg = *cfg;
        else
            vkesto_config_default(&K().cfg);
        memset(K().regs, 0, sizeof K().regs);
        memcpy(K().image, kBuiltImage, sizeof K().image);
        memset(K().written, 0, sizeof K().written);
        K().loading = K().patched = K().scanning = K().lbt = false;
        K().nb_scan = 0;
        K().freq_word = 0;
        K().fail_after = 0;
        K().fail_times = 0;
        K().noise_centre = -1.0;
        K().noise_spread = 1.6;
        K().frames.clear();
        set_version(VKESTO_VERSION_ROM);
        K().regs[kRegScanStatus] = kScanNone;
    }
    vboard_attach_aux_device(bus_mcu, nullptr);
    if (spidev_path != nullptr && vboard_declare_spidev(spidev_path, bus_spidev, nullptr) != 0)
        return -1;
    return 0;
}

void vkesto_set_status(uint8_t status)
{
    std::lock_guard<std::mutex> lock(K().mx);
    K().cfg.status = status;
}

void vkesto_set_calibration_error(int on)
{
    std::lock_guard<std::mutex> lock(K().mx);
    K().cfg.calibration_error = on;
}

void vkesto_set_scan_us_per_sample(unsigned us)
{
    std::lock_guard<std::mutex> lock(K().mx);
    K().cfg.scan_us_per_sample = us;
}

void vkesto_set_busy(const vkesto_busy *channels, size_t count)
{
    std::lock_guard<std::mutex> lock(K().mx);
    K().busy.assign(channels, channels + std::min<size_t>(count, VKESTO_BUSY_MAX));
}

int vkesto_set_busy_text(const char *text, const char **error)
{
    std::vector<vkesto_busy> parsed;
    const char *p = text;
    auto wrong = [&](const char *what) {
        if (error != nullptr)
            *error = what;
        return -1;
    };
    if (p == nullptr || *p == '\0')
        return wrong("no busy channel given");
    while (*p != '\0') {
        if (parsed.size() == VKESTO_BUSY_MAX)
            return wrong("more than 64 busy channels");
        char *end = nullptr;
        if (*p < '0' || *p > '9')
            return wrong("a busy channel is HZ:DBM");
        errno = 0;
        const unsigned long long hz = strtoull(p, &end, 10);
        if (errno != 0 || hz == 0 || hz > UINT32_MAX || *end != ':')
            return wrong("a busy channel's frequency is a number of Hz from 1 to 4294967295, then ':'");
        p = end + 1;
        if (*p != '-' && (*p < '0' || *p > '9'))
            return wrong("a busy channel's level is a number of dBm from -128 to 0");
        const long dbm = strtol(p, &end, 10);
        if (errno != 0 || dbm < -128 || dbm > 0 || (*end != ',' && *end != '\0'))
            return wrong("a busy channel's level is a number of dBm from -128 to 0");
        parsed.push_back({static_cast<uint32_t>(hz), static_cast<int>(dbm)});
        p = *end == ',' ? end + 1 : end;
        if (*end == ',' && *p == '\0')
            return wrong("nothing after the last ','");
    }
    vkesto_set_busy(parsed.data(), parsed.size());
    return 0;
}

void vkesto_set_scan_noise(double centre, double spread)
{
    std::lock_guard<std::mutex> lock(K().mx);
    K().noise_centre = centre;
    K().noise_spread = centre < 0.0 ? 1.6 : spread;
}

void vkesto_set_image(const uint32_t *words, size_t count)
{
    std::lock_guard<std::mutex> lock(K().mx);
    memset(K().image, 0, sizeof K().image);
    if (words != nullptr)
        memcpy(K().image, words, std::min(count, kImageWords) * sizeof *words);
}

void vkesto_fail(unsigned after, int times)
{
    std::lock_guard<std::mutex> lock(K().mx);
    K().fail_after = after;
    K().fail_times = times;
}

uint8_t vkesto_reg_get(uint16_t address)
{
    std::lock_guard<std::mutex> lock(K().mx);
    if (address == kRegScanStatus)
        update_scan();
    return K().regs[address];
}

void vkesto_reg_set(uint16_t address, uint8_t value)
{
    std::lock_guard<std::mutex> lock(K().mx);
    K().regs[address] = value;
}

int vkesto_patched(void)
{
    std::lock_guard<std::mutex> lock(K().mx);
    return K().patched ? 1 : 0;
}

size_t vkesto_frame_count(void)
{
    std::lock_guard<std::mutex> lock(K().mx);
    return K().frames.size();
}

size_t vkesto_frame(size_t index, uint8_t *buf, size_t capacity)
{
    std::lock_guard<std::mutex> lock(K().mx);
    if (index >= K().frames.size())
        return 0;
    const auto &f = K().frames[index];
    if (buf != nullptr)
        memcpy(buf, f.data(), std::min(capacity, f.size()));
    return f.size();
}

void vkesto_clear_log(void)
{
    std::lock_guard<std::mutex> lock(K().mx);
    K().frames.clear();
}

} // extern "C"
