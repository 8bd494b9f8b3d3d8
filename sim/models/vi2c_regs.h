/*
 * A plain register peripheral for the virtual I2C buses: 256 byte registers
 * behind a register pointer, as most sensors and EEPROM-like parts have. A
 * write sets the pointer with its first byte and stores the others from
 * there; a read returns bytes from the pointer. The pointer moves on by one
 * for each byte stored or read and wraps at 256.
 */
#ifndef MELVO_VI2C_REGS_H
#define MELVO_VI2C_REGS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Plugs one in on a declared bus, all registers 0. 0 / -1. */
int vi2c_regs_attach(const char *bus_path, uint8_t addr);
/* -1 if nothing of this kind is plugged in there. */
int vi2c_regs_get(const char *bus_path, uint8_t addr, uint8_t reg);
int vi2c_regs_set(const char *bus_path, uint8_t addr, uint8_t reg, uint8_t value);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_VI2C_REGS_H */
