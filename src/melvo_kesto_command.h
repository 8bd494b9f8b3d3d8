/*
 * melvo_kesto, inside the library: the kesto's commands and registers, and
 * the helpers the bring-up and the scans send them with. Header only, so
 * that the two sources share it without calling each other.
 */
#ifndef MELVO_KESTO_COMMAND_H
#define MELVO_KESTO_COMMAND_H

#include "kesto_com.h"
#include "melvo_log_print.h"

#include <stdint.h>

/* Commands of the chip. */
#define OP_REG_WRITE 0x0D
#define OP_REG_READ 0x1D
#define OP_GET_STATUS 0xC0
#define OP_STANDBY 0x80
#define OP_PRAM_DONE 0xD9
#define OP_CALIBRATE_IMAGE 0x98
#define OP_GET_ERRORS 0x17
#define OP_SETUP 0x8F
#define OP_RX_STOP 0xC1
#define OP_SET_FREQUENCY 0x86
#define OP_SET_PACKET_TYPE 0x8A
#define OP_SET_MODULATION 0x8B
#define OP_SET_PACKET 0x8C
#define OP_SET_RX 0x82
#define OP_LBT_START 0x9A
#define OP_SCAN_START 0x9B

/* Registers. */
#define REG_VERSION 0x0320
#define REG_PRAM_CONTROL 0x0610
#define REG_SCAN_CONTROL 0x089B
#define REG_SETUP 0x08AC
#define REG_SCAN_STATUS 0x07CD
#define REG_SCAN_RESULTS 0x0401

#define ERRORS_IMAGE_CALIBRATION 0x10

static const char *const line_write = "ERROR: COM ERROR DURING KESTO RADIO REGISTER WRITE";
static const char *const line_read = "ERROR: COM ERROR DURING KESTO RADIO REGISTER READ";

/* A command whose failure prints the write line. */
static inline int command(uint8_t op_code, const uint8_t *data, uint16_t size)
{
    if (kesto_com_w(op_code, data, size) != 0) {
        melvo_printf("%s\n", line_write);
        return -1;
    }
    return 0;
}

/* Register write 0x0D of one byte. */
static inline int reg_write_byte(uint16_t address, uint8_t value)
{
    const uint8_t p[3] = {(uint8_t)(address >> 8), (uint8_t)(address & 0xFF), value};
    return command(OP_REG_WRITE, p, sizeof p);
}

#endif
