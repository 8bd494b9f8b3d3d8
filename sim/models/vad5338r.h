/*
 * The board's AD5338R digital-to-analogue converter on a virtual I2C bus:
 * two 10-bit channels (A and B), an LDAC mask, power-down modes and an
 * internal reference.
 *
 * A command is a command byte (command in the high nibble, channel bits in
 * the low one: bit 0 channel A, bit 3 channel B) and two data bytes, taken
 * at the end of the message that carries all three:
 *   0x1n write input register   0x2n update DAC register   0x3n write and update
 *   0x4- power-down modes (data bits 1..0 channel A, 7..6 channel B; 0 = normal)
 *   0x5- LDAC mask (data bits 0 and 3)
 *   0x7- internal reference (data bit 0: 0 = on, 1 = off)
 * A software reset (0x6-) is taken on its command byte alone and brings back
 * the power-on state. Codes are left-aligned in the 16 data bits. A read
 * returns the input register of the first channel named by the last command
 * byte, high byte first.
 *
 * The converter acknowledges every byte; vi2c_refuse makes it refuse.
 */
#ifndef MELVO_VAD5338R_H
#define MELVO_VAD5338R_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VAD5338R_DEFAULT_ADDR 0x0C

typedef struct vad5338r_state {
    uint16_t input[2];  /* 10-bit codes, channel A then B */
    uint16_t dac[2];
    uint8_t power[2];   /* power-down mode: 0 normal, 1 1 kOhm to ground, 2 100 kOhm, 3 three-state */
    uint8_t ldac_mask;
    int reference_on;
    unsigned resets;    /* software resets taken */
    unsigned commands;  /* other commands taken */
    unsigned ignored;   /* write messages too short for their command */
} vad5338r_state;

/* Plugs one in on a declared bus, in its power-on state: codes 0, both
 * channels normal, reference on. 0 / -1. */
int vad5338r_attach(const char *bus_path, uint8_t addr);
int vad5338r_get(const char *bus_path, uint8_t addr, vad5338r_state *out);
/* Puts it in a given state, e.g. one the host has to mend. 0 / -1. */
int vad5338r_set(const char *bus_path, uint8_t addr, const vad5338r_state *in);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_VAD5338R_H */
