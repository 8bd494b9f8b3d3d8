/*
 * The AD5338R model of the virtual I2C buses.
 */
#include "vad5338r.h"
#include "vboard.h"
#include "vi2c.h"
#include "vi2c_table.h"

#include <mutex>
#include <string>

namespace {

// Models a two-channel DAC as a small state struct that I2C messages change. message() answers
// reads from the input registers, takes a reset by itself and hands other complete commands to
// take_command(). The get and set calls copy the whole state under the same table lock, so they
// never see a command half taken. A load-time constructor registers a hook through which the board
// gets its own DAC.
constexpr int kMax = 4;
constexpr uint8_t kCmdWriteInput = 0x1, kCmdUpdate = 0x2, kCmdWriteUpdate = 0x3, kCmdPower = 0x4,
                  kCmdLdacMask = 0x5, kCmdReset = 0x6, kCmdReference = 0x7;

struct dac {
    bool used = false;
    std::string bus;
    uint8_t addr = 0;
    uint8_t last_command = 0;
    vad5338r_state st{};
};

using table = vi2c_table<dac, kMax>;

// The three counters are carried across the wipe, so a software reset clears codes, power modes
// and LDAC mask but not the tallies.
void power_on(vad5338r_state &st)
{
    unsigned resets = st.resets, commands = st.commands, ignored = st.ignored;
    st = vad5338r_state{};
    st.reference_on = 1;
    st.resets = resets;
    st.commands = commands;
    st.ignored = ignored;
}

/* Channel bits of a command byte: bit 0 is A, bit 3 is B. */
bool names(uint8_t command, int channel)
{
    return (command & (channel == 0 ? 0x01 : 0x08)) != 0;
}

void take_command(dac &d, uint8_t command, uint16_t data)
{
    vad5338r_state &st = d.st;
    // Drops the six unused low bits: data 0x8000 becomes code 0x200 (512).
    const auto code = static_cast<uint16_t>(data >> 6);
    switch (command >> 4) {
    case kCmdWriteInput:
    case kCmdUpdate:
    case kCmdWriteUpdate:
        // Command 0x39 acts on both channels; 0x30 names neither, changes nothing and still counts
        // as a command.
        for (int ch = 0; ch < 2; ch++) {
            if (!names(command, ch))
                continue;
            // The input register is stored first, so write-and-update passes the new code on to
            // the DAC register, while a plain update passes on the older one.
            if ((command >> 4) != kCmdUpdate)
                st.input[ch] = code;
            if ((command >> 4) != kCmdWriteInput)
                st.dac[ch] = st.input[ch];
        }
        break;
    case kCmdPower:
        st.power[0] = static_cast<uint8_t>(data & 0x03);
        st.power[1] = static_cast<uint8_t>((data >> 6) & 0x03);
        break;
    case kCmdLdacMask:
        st.ldac_mask = static_cast<uint8_t>(data & 0x09);
        break;
    case kCmdReference:
        st.reference_on = (data & 0x01) == 0;
        break;
    default: /* no operation, and the codes this part leaves unused */
        break;
    }
    st.commands++;
}

int message(void *ctx, int, int read, uint8_t *data, size_t len)
{
    std::lock_guard<std::mutex> lock(table::lock());
    dac &d = *static_cast<dac *>(ctx);
    if (read) {
        // Channel A answers when both channels or neither are named; B answers only when named
        // alone.
        const int ch = names(d.last_command, 0) || !names(d.last_command, 1) ? 0 : 1;
        const auto word = static_cast<uint16_t>(d.st.input[ch] << 6);
        // Input code 0x200 reads as 0x80, 0x00, and a longer read repeats the pair.
        for (size_t i = 0; i < len; i++)
            data[i] = static_cast<uint8_t>(i % 2 == 0 ? word >> 8 : word);
        return 0;
    }
    if (len == 0)
        return 0; /* an address probe */
    // Kept even when the message is too short to act on, so a lone command byte can choose the
    // channel of the next read.
    d.last_command = data[0];
    if ((data[0] >> 4) == kCmdReset) {
        power_on(d.st);
        d.st.resets++;
    } else if (len >= 3) {
        // Bytes after the third are ignored: one message carries one command.
        take_command(d, data[0], static_cast<uint16_t>((data[1] << 8) | data[2]));
    } else {
        d.st.ignored++;
    }
    return 0;
}

const vi2c_peripheral dac_peripheral = {message};

/* The board's own DAC, on the bus a board is started with. */
void attach_to_board(const char *bus_path, const vboard_config *cfg)
{
    vad5338r_attach(bus_path, cfg->dac_addr != 0 ? cfg->dac_addr : VAD5338R_DEFAULT_ADDR);
}

/* Before the preload library's constructor, which may start a board. */
__attribute__((constructor(101))) void plug_into_board()
{
    vboard_add_i2c_part(attach_to_board);
}

} // namespace

extern "C" {

int vad5338r_attach(const char *bus_path, uint8_t addr)
{
    return table::attach(bus_path, addr, &dac_peripheral, [](dac &d) { power_on(d.st); });
}

int vad5338r_get(const char *bus_path, uint8_t addr, vad5338r_state *out)
{
    std::lock_guard<std::mutex> lock(table::lock());
    dac *d = table::find_locked(bus_path, addr);
    if (d == nullptr || out == nullptr)
        return -1;
    *out = d->st;
    return 0;
}

int vad5338r_set(const char *bus_path, uint8_t addr, const vad5338r_state *in)
{
    std::lock_guard<std::mutex> lock(table::lock());
    dac *d = table::find_locked(bus_path, addr);
    if (d == nullptr || in == nullptr)
        return -1;
    // Replaces the counters too, but not last_command, so the channel a read returns stays the
    // same.
    d->st = *in;
    return 0;
}

} // extern "C"
