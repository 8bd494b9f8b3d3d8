/*
 * The virtual board's I2C buses: i2c-dev nodes declared with the device
 * layer (vdev.h), each with up to 128 peripherals plugged in by address.
 *
 * A node answers what the kernel's i2c-dev answers for an I2C adapter whose
 * driver takes every message, with the kernel's SMBus emulation on top:
 * I2C_SLAVE / I2C_SLAVE_FORCE (7-bit addresses only; each open file keeps
 * its own, as i2c-dev's client, shared by its copies), I2C_FUNCS (plain I2C, the emulated SMBus
 * transactions and block reads), I2C_RETRIES, I2C_TIMEOUT, I2C_PEC, I2C_RDWR
 * and I2C_SMBUS, each SMBus transaction going on the bus as the messages the
 * emulation sends; read() and write() after I2C_SLAVE are one message each
 * to the bound address. An I2C_RDWR request is one transaction: its
 * messages go to the peripherals in order, each after a (repeated) start,
 * with one stop at the end. A message to an address where nothing is plugged
 * in, or one that its peripheral does not acknowledge, ends the transaction
 * there: the request fails with ENXIO and the rest of its messages never
 * reach the bus.
 *
 * Every message that reached the bus is logged, the refused one included,
 * with the bytes written or the bytes read back.
 */
#ifndef MELVO_VI2C_H
#define MELVO_VI2C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A peripheral: answers one message. For a write (read == 0) it takes len
 * bytes; for a read it fills len bytes. `start` is nonzero on the first
 * message of a transaction, zero after a repeated start. Returns 0 to
 * acknowledge, -1 to refuse. Called with the bus lock held. */
typedef struct vi2c_peripheral {
    int (*message)(void *ctx, int start, int read, uint8_t *data, size_t len);
} vi2c_peripheral;

/* Declares an i2c-dev node (e.g. /dev/i2c-1) with nothing plugged in. 0 / -1. */
int vi2c_declare_bus(const char *path);
/* Takes the node away, with what is plugged in. */
void vi2c_forget_bus(const char *path);
/* Takes every node away and clears the message log and the transaction
 * count: the buses as at the program's start. */
void vi2c_forget_all(void);

/* Plugs a peripheral in at a 7-bit address of a declared bus. 0 / -1. */
int vi2c_attach(const char *path, uint8_t addr, const vi2c_peripheral *dev, void *ctx);
void vi2c_detach(const char *path, uint8_t addr);

/* The address last bound on the node with I2C_SLAVE, by any file, or -1. */
int vi2c_bound_address(const char *path);

#define VI2C_LOG_BYTES 64
#define VI2C_LOG_LIMIT 4096 /* messages kept; later ones are not logged */

typedef struct vi2c_message {
    char path[32];
    unsigned transaction; /* number of the I2C_RDWR request, from 0 */
    uint16_t addr;
    uint16_t flags;       /* I2C_M_RD for a read */
    uint16_t len;
    uint8_t data[VI2C_LOG_BYTES]; /* first bytes written, or read back */
    int acked;            /* 0: refused, which ended its transaction */
} vi2c_message;

size_t vi2c_message_count(void);
int vi2c_message_get(size_t index, vi2c_message *out);
/* I2C_RDWR requests that reached a bus, refused ones included. */
unsigned vi2c_transaction_count(void);
void vi2c_clear_log(void);

/* Misbehaviour: after `after` more acknowledged messages to addr on the bus,
 * the next `times` ones (-1: all) are refused. */
void vi2c_refuse(const char *path, uint8_t addr, unsigned after, int times);
/* The next `times` I2C_RDWR requests on the bus fail with `error` (e.g. EIO,
 * ETIMEDOUT: an adapter that gave up) before anything reaches the bus. */
void vi2c_bus_fault(const char *path, int error, int times);
void vi2c_fault_clear(void);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_VI2C_H */
