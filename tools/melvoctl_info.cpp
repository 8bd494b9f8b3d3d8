/*
 * melvoctl info: opens the link and shows what the board tells about itself
 * on that road. Over USB that is the MCU's version, identity and time and
 * the temperature it measures; over SPI, where no MCU sits between, the
 * concentrator's first register, read back, so that a dead SPI bus fails
 * here and not in the first program that trusts it. With --json the same
 * facts are one JSON object (a fact that could not be read is null).
 */
#include "melvoctl_info.h"
#include "melvoctl_common.h"

#include "melvo_com.h"
#include "melvo_mcu.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

/* The register read back over SPI: the first of the concentrator's. */
constexpr uint16_t kProbeAddress = 0x0000;

/* What info found; each `has_` false when that read failed. */
struct info_facts {
    const char *road = "usb";
    const char *path = nullptr;
    size_t burst = 0;
    bool usb = true;
    bool has_ping = false, has_time = false, has_temperature = false, has_register = false;
    mcu_ping_reply ping{};
    uint32_t time_ms = 0;
    float temperature = 0;
    uint8_t probe = 0;
};

/* Reads every fact the road offers; 0, or MELVOCTL_EXIT_FAILURE when one
 * of them could not be read (after the library's lines). */
int gather(const melvoctl_link &link, info_facts &f)
{
    f.usb = link.com_type == CNX_COM_USB;
    f.road = f.usb ? "usb" : "spi";
    f.path = link.path;
    f.burst = cnx_com_chunk_size();
    if (!f.usb) {
        f.has_register = cnx_com_r(0, kProbeAddress, &f.probe) == 0;
        if (!f.has_register)
            melvoctl_note("reading concentrator register 0x%04X over SPI failed", kProbeAddress);
        return f.has_register ? 0 : MELVOCTL_EXIT_FAILURE;
    }
    int fd = *static_cast<int *>(cnx_com_target());
    mcu_status_reply st{};
    f.has_ping = mcu_ping(fd, &f.ping) == 0;
    f.has_time = mcu_get_status(fd, &st) == 0;
    f.time_ms = st.sys_time;
    f.has_temperature = cnx_com_get_temperature(&f.temperature) == 0;
    return f.has_ping && f.has_time && f.has_temperature ? 0 : MELVOCTL_EXIT_FAILURE;
}

void print_text(const info_facts &f)
{
    FILE *out = melvoctl_out;
    fprintf(out, "link: %s %s\n", f.road, f.path);
    fprintf(out, "largest burst: %zu bytes\n", f.burst);
    if (!f.usb) {
        if (f.has_register)
            fprintf(out, "register 0x%04X: 0x%02X\n", kProbeAddress, f.probe);
        fprintf(out, "temperature: not available over SPI\n");
        return;
    }
    if (f.has_ping) {
        fprintf(out, "mcu version: %s\n", f.ping.version);
        fprintf(out, "mcu identity: %08X %08X %08X\n", f.ping.word_0, f.ping.word_1, f.ping.word_2);
    }
    if (f.has_time)
        fprintf(out, "mcu time: %u ms\n", f.time_ms);
    if (f.has_temperature)
        fprintf(out, "temperature: %.1f C\n", f.temperature);
}

/* The object's fields are documented in melvoctl(1) and docs/melvoctl.md. */
void print_json(const info_facts &f)
{
    FILE *out = melvoctl_out;
    fprintf(out, "{\"road\": \"%s\", \"path\": ", f.road);
    melvoctl_json_string(out, f.path);
    fprintf(out, ", \"largest_burst\": %zu", f.burst);
    if (!f.usb) {
        if (f.has_register)
            fprintf(out, ", \"registers\": [{\"address\": %u, \"value\": %u}]", kProbeAddress, f.probe);
        else
            fprintf(out, ", \"registers\": null");
        fprintf(out, ", \"temperature_c\": null}\n");
        return;
    }
    fprintf(out, ", \"mcu_version\": ");
    if (f.has_ping) {
        melvoctl_json_string(out, f.ping.version);
        fprintf(out, ", \"mcu_identity\": \"%08X %08X %08X\"", f.ping.word_0, f.ping.word_1, f.ping.word_2);
    } else {
        fprintf(out, "null, \"mcu_identity\": null");
    }
    if (f.has_time)
        fprintf(out, ", \"mcu_time_ms\": %u", f.time_ms);
    else
        fprintf(out, ", \"mcu_time_ms\": null");
    if (f.has_temperature)
        fprintf(out, ", \"temperature_c\": %.1f}\n", f.temperature);
    else
        fprintf(out, ", \"temperature_c\": null}\n");
}

} // namespace

int melvoctl_info(melvoctl_link &link, int argc, char **argv)
{
    bool json = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--json") == 0 && !json)
            json = true;
        else
            return melvoctl_usage_error("info: unexpected argument '%s'", argv[i]);
    }
    if (melvoctl_open(link) != 0)
        return MELVOCTL_EXIT_FAILURE;
    info_facts f;
    int status = gather(link, f);
    if (json)
        print_json(f);
    else
        print_text(f);
    return melvoctl_close(status);
}
