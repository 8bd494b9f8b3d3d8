/*
 * melvoctl reg: reads and writes the concentrator's registers over the
 * link. The concentrator's address space is 15 bits (0 to 0x7FFF): an
 * address above it would be cut to its low 15 bits on the wire and read
 * another register, so it is refused before anything is sent.
 */
#include "melvoctl_reg.h"
#include "melvoctl_common.h"

#include "melvo_com.h"
#include "melvo_mcu.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr unsigned long kLastAddress = 0x7FFF;
constexpr unsigned long kMaxCount = kLastAddress + 1;
// A one-register write clocks out 4 bytes on the concentrator's bus (command,
// address and data), the size the bulk buffer counts its room in.
constexpr uint16_t kWriteTransferLen = 4;

struct reg_args {
    bool write = false;
    bool single = false;
    bool json = false;
    unsigned long address = 0;
    unsigned long count = 1;
    unsigned long mux = 0;
    std::vector<uint8_t> data;
};

/* Reads "--mux M" or "--count N" at argv[i]; 0 or the usage error's status. */
int parse_number_option(const char *cmd, int argc, char **argv, int &i, reg_args &r)
{
    bool mux = std::string(argv[i]) == "--mux";
    if (i + 1 >= argc)
        return melvoctl_usage_error("%s: %s needs a number", cmd, argv[i]);
    unsigned long &v = mux ? r.mux : r.count;
    if (!melvoctl_parse_number(argv[i + 1], mux ? 0xFF : kMaxCount, &v) || (!mux && v == 0))
        return melvoctl_usage_error("%s: %s '%s' is not a number from %s", cmd, argv[i], argv[i + 1],
                                    mux ? "0 to 255" : "1 to 32768");
    i++;
    return 0;
}

/* Parses `reg read|write ...` (argv[0] is "reg"); 0 or the usage error's status. */
int parse_reg(int argc, char **argv, reg_args &r)
{
    if (argc < 2)
        return melvoctl_usage_error("reg: say read or write");
    std::string verb = argv[1];
    if (verb != "read" && verb != "write")
        return melvoctl_usage_error("reg: '%s' is neither read nor write", argv[1]);
    r.write = verb == "write";
    const char *cmd = r.write ? "reg write" : "reg read";
    if (argc < 3)
        return melvoctl_usage_error("%s: no ADDR given", cmd);
    if (!melvoctl_parse_number(argv[2], kLastAddress, &r.address))
        return melvoctl_usage_error("%s: ADDR '%s' is not a register address from 0 to 0x7FFF", cmd, argv[2]);
    for (int i = 3; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--mux" || (a == "--count" && !r.write)) {
            if (int status = parse_number_option(cmd, argc, argv, i, r))
                return status;
        } else if (a == "--single" && r.write) {
            r.single = true;
        } else if (a == "--json" && !r.write) {
            r.json = true;
        } else if (r.write && !(a.size() > 1 && a[0] == '-')) {
            unsigned long b = 0;
            if (!melvoctl_parse_number(argv[i], 0xFF, &b))
                return melvoctl_usage_error("reg write: '%s' is not a byte from 0 to 0xFF", argv[i]);
            r.data.push_back(static_cast<uint8_t>(b));
        } else {
            return melvoctl_usage_error("%s: unexpected argument '%s'", cmd, argv[i]);
        }
    }
    if (r.write && r.data.empty())
        return melvoctl_usage_error("reg write: no BYTE given");
    size_t n = r.write ? r.data.size() : r.count;
    if (r.address + n > kMaxCount)
        return melvoctl_usage_error("%s: %zu registers from 0x%04lX run past address 0x7FFF", cmd, n, r.address);
    return 0;
}

void print_registers(unsigned long address, const std::vector<uint8_t> &values)
{
    for (size_t i = 0; i < values.size(); i++) {
        if (i % 16 == 0)
            fprintf(melvoctl_out, "%s0x%04lX:", i ? "\n" : "", address + i);
        fprintf(melvoctl_out, " %02X", values[i]);
    }
    fprintf(melvoctl_out, "\n");
}

/* The object's fields are documented in melvoctl(1) and docs/melvoctl.md:
 * the mux target and each register's address and value, as numbers. */
void print_registers_json(unsigned long mux, unsigned long address, const std::vector<uint8_t> &values)
{
    fprintf(melvoctl_out, "{\"mux\": %lu, \"registers\": [", mux);
    for (size_t i = 0; i < values.size(); i++)
        fprintf(melvoctl_out, "%s{\"address\": %lu, \"value\": %u}", i ? ", " : "", address + i, values[i]);
    fprintf(melvoctl_out, "]}\n");
}

int reg_read(const reg_args &r)
{
    std::vector<uint8_t> values(r.count);
    size_t chunk = cnx_com_chunk_size();
    for (size_t off = 0; off < values.size(); off += chunk) {
        size_t n = std::min(chunk, values.size() - off);
        int rc = n == 1 ? cnx_com_r(static_cast<uint8_t>(r.mux), static_cast<uint16_t>(r.address + off), &values[off])
                        : cnx_com_rb(static_cast<uint8_t>(r.mux), static_cast<uint16_t>(r.address + off),
                                     &values[off], static_cast<uint16_t>(n));
        if (rc != 0) {
            melvoctl_note("reading register 0x%04lX failed", r.address + off);
            return MELVOCTL_EXIT_FAILURE;
        }
    }
    if (r.json)
        print_registers_json(r.mux, r.address, values);
    else
        print_registers(r.address, values);
    return 0;
}

/* More than one byte goes as one write record per register in bulk write
 * mode, flushed whenever the MCU's bulk buffer is full of records; with
 * --single each register is its own exchange, to compare the two. */
int reg_write(const reg_args &r)
{
    auto mux = static_cast<uint8_t>(r.mux);
    bool bulk = r.data.size() > 1 && !r.single;
    for (size_t i = 0; !bulk && i < r.data.size(); i++) {
        if (cnx_com_w(mux, static_cast<uint16_t>(r.address + i), r.data[i]) != 0) {
            melvoctl_note("writing register 0x%04lX failed", r.address + i);
            return MELVOCTL_EXIT_FAILURE;
        }
    }
    // Each exchange holds as many one-byte writes as the bulk buffer has room for.
    for (size_t off = 0, n = 0; bulk && off < r.data.size(); off += n) {
        n = std::min<size_t>(mcu_spi_bulk_room(kWriteTransferLen), r.data.size() - off);
        if (n == 0) {
            melvoctl_note("bulk write from 0x%04lX failed", r.address + off);
            return MELVOCTL_EXIT_FAILURE;
        }
        if (cnx_com_set_write_mode(1) != 0)
            return MELVOCTL_EXIT_FAILURE;
        for (size_t i = 0; i < n; i++) {
            if (cnx_com_w(mux, static_cast<uint16_t>(r.address + off + i), r.data[off + i]) != 0) {
                melvoctl_note("queueing register 0x%04lX failed", r.address + off + i);
                cnx_com_flush();
                return MELVOCTL_EXIT_FAILURE;
            }
        }
        if (cnx_com_flush() != 0) {
            melvoctl_note("bulk write from 0x%04lX failed", r.address + off);
            return MELVOCTL_EXIT_FAILURE;
        }
    }
    fprintf(melvoctl_out, "wrote %zu register%s from 0x%04lX\n", r.data.size(), r.data.size() == 1 ? "" : "s",
            r.address);
    return 0;
}

} // namespace

int melvoctl_reg(melvoctl_link &link, int argc, char **argv)
{
    reg_args r;
    if (int status = parse_reg(argc, argv, r))
        return status;
    if (melvoctl_open(link) != 0)
        return MELVOCTL_EXIT_FAILURE;
    return melvoctl_close(r.write ? reg_write(r) : reg_read(r));
}
