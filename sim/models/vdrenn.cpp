/*
 * The virtual drenn, plugged in behind the concentrator's multiplexer.
 */
#include "vdrenn.h"

#include "vboard.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Records each SPI frame it is clocked and answers with preset bytes, or with a failure status
// while one is armed. The board calls answer(), and the vdrenn_ functions set up or inspect the
// same single instance, all under its mutex. Attaching clears the log, answer and failure before
// the callback is registered.
struct drenn {
    std::mutex mx;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> miso;
    uint8_t fail_status = 0;
    int fail_times = 0;
};

// Allocated on first use and never deleted, so late calls at program exit still find a live mutex.
drenn &D()
{
    static drenn *d = new drenn;
    return *d;
}

int answer(void *, const uint8_t *tx, uint8_t *rx, size_t len)
{
    std::lock_guard<std::mutex> lock(D().mx);
    D().frames.emplace_back(tx, tx + len);
    for (size_t i = 0; i < len; i++)
        rx[i] = i < D().miso.size() ? D().miso[i] : VDRENN_MISO_IDLE;
    // Failing frames are already logged and answered by now; only the status differs. A negative
    // count never runs down.
    if (D().fail_times != 0) {
        if (D().fail_times > 0)
            D().fail_times--;
        return D().fail_status;
    }
    return 0;
}

} // namespace

extern "C" {

void vdrenn_attach(uint8_t mux_target)
{
    {
        // The lock ends with this block, so it is not held during the call into the board.
        std::lock_guard<std::mutex> lock(D().mx);
        D().frames.clear();
        D().miso.clear();
        D().fail_status = 0;
        D().fail_times = 0;
    }
    vboard_attach_mux_device(mux_target, answer, nullptr);
}

void vdrenn_set_answer(const uint8_t *miso, size_t len)
{
    std::lock_guard<std::mutex> lock(D().mx);
    len = std::min<size_t>(len, VDRENN_FRAME_MAX);
    // A null pointer gives an empty answer: every byte then reads as idle.
    D().miso.assign(miso, miso + (miso != nullptr ? len : 0));
}

size_t vdrenn_frame_count(void)
{
    std::lock_guard<std::mutex> lock(D().mx);
    return D().frames.size();
}

size_t vdrenn_frame(size_t index, uint8_t *buf, size_t capacity)
{
    std::lock_guard<std::mutex> lock(D().mx);
    if (index >= D().frames.size())
        return 0;
    const auto &f = D().frames[index];
    // The full length is returned even when the copy is cut short, so a null buf can ask for the
    // size.
    if (buf != nullptr)
        memcpy(buf, f.data(), std::min(capacity, f.size()));
    return f.size();
}

void vdrenn_clear(void)
{
    std::lock_guard<std::mutex> lock(D().mx);
    D().frames.clear();
}

void vdrenn_fail(uint8_t spi_status, int times)
{
    std::lock_guard<std::mutex> lock(D().mx);
    D().fail_status = spi_status;
    D().fail_times = times;
}

} // extern "C"
