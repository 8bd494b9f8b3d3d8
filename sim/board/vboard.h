/*
 * The virtual board: a stand-in for the concentrator board that the library,
 * its tests, the demo and melvoctl run against when no hardware is attached.
 *
 * - The MCU answers the serial protocol on the master side of a real
 *   pseudo-terminal, in a thread of its own; the library opens the slave side
 *   (or a declared path such as /dev/ttyACM0 that the device layer redirects
 *   there) exactly as it would open the board's USB serial port.
 * - The concentrator is a 64 KiB register file reached through SPI frames
 *   that begin with the mux target: from the MCU's transfer records (device
 *   selector 0) and from the declared spidev node alike. Other mux targets,
 *   and the auxiliary radio's bus (device selector 1, its own spidev node),
 *   go to devices that the radio models plug in with vboard_attach_*.
 * - Everything that crosses the tty is logged as whole requests, every GPIO
 *   write and every spidev transfer is recorded, and faults can be injected.
 *
 * The MCU never blocks for good on a host that stopped reading: its writes
 * and its naps give way to vboard_stop.
 *
 * One board per process; vboard_start and vboard_stop may be repeated.
 */
#ifndef MELVO_VBOARD_H
#define MELVO_VBOARD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VBOARD_REG_FILE_SIZE 65536

/* Answers one full-duplex SPI transfer: tx holds len bytes clocked out, rx
 * receives len bytes. Returns an SPI status (0 = OK). */
typedef int (*vboard_spi_device)(void *ctx, const uint8_t *tx, uint8_t *rx, size_t len);

typedef struct vboard_config {
    char version[10];          /* firmware version text in the PING answer, 9 characters */
    uint32_t id_words[3];      /* the three identity words of the PING answer */
    int16_t temperature_centi; /* MCU temperature in hundredths of a degree */
    uint8_t pending[64];       /* bytes already waiting in the port before the first request */
    size_t pending_len;
    const char *tty_link;      /* path the device layer redirects to the pty (e.g. /dev/ttyACM0), or NULL */
    const char *tty_target;    /* serve no MCU here: redirect tty_link to this path (a board served elsewhere) */
    const char *spi_path;      /* declared spidev node of the concentrator (e.g. /dev/spidev0.0), or NULL */
    const char *i2c_path;      /* declared i2c-dev node with the board's AD5338R (e.g. /dev/i2c-1), or NULL;
                                  see vi2c.h and vad5338r.h */
    uint8_t dac_addr;          /* the AD5338R's address on it (0: VAD5338R_DEFAULT_ADDR) */
    int verbose;               /* log every request and answer on stderr */
    /* With verbose: writes the log line of each request (request 1) and
     * answer (request 0), header and payload; NULL: their bytes in hex. */
    void (*log_message)(int request, const uint8_t *bytes, size_t len);
    size_t log_limit;          /* keep at most this many requests, GPIO writes and spidev
                                  transfers in the logs (0: all); a long-running board sets it */
    unsigned latency_us;       /* hold each acknowledge this long, as a USB serial link does (0: none) */
} vboard_config;

void vboard_config_default(vboard_config *cfg);

/* Starts the board: pty, MCU thread, declared nodes. 0 / -1. */
int vboard_start(const vboard_config *cfg);
void vboard_stop(void);
int vboard_running(void);

/* The slave path of the pty the MCU serves (/dev/pts/N). */
const char *vboard_tty_path(void);

/* Requests received by the MCU, header and payload, in order. */
size_t vboard_request_count(void);
size_t vboard_request(size_t index, uint8_t *buf, size_t capacity); /* returns its length */
void vboard_clear_log(void);
/* Waits until at least count requests have been answered (or dropped). 0 / -1 on time-out. */
int vboard_wait_requests(size_t count, int timeout_ms);

/* GPIO writes received, in order. */
typedef struct vboard_gpio_write {
    uint8_t port, pin, value;
} vboard_gpio_write;
size_t vboard_gpio_count(void);
int vboard_gpio_get(size_t index, vboard_gpio_write *out);

/* Transfers seen on the declared spidev nodes. */
typedef struct vboard_spi_transfer {
    char path[32];
    uint32_t speed_hz;
    uint8_t bits_per_word;
    uint32_t len;
    uint8_t tx[64]; /* first bytes of each direction */
    uint8_t rx[64];
    /* The rest of the transfer record as the caller filled it. */
    uint8_t rx_given; /* 1 when rx_buf was set, 0 for a write-only transfer */
    uint16_t delay_usecs;
    uint8_t cs_change;
    uint8_t tx_nbits, rx_nbits;
    uint8_t word_delay_usecs;
} vboard_spi_transfer;
size_t vboard_spi_count(void);
int vboard_spi_get(size_t index, vboard_spi_transfer *out);
/* Mode, bits per word and max speed last set on a spidev node; -1 if unknown path. */
int vboard_spi_settings(const char *path, uint8_t *mode, uint8_t *bits, uint32_t *speed_hz);

/* The concentrator's register file. */
uint8_t vboard_reg_get(uint16_t address);
void vboard_reg_set(uint16_t address, uint8_t value);

/* The firmware version text the MCU reports from now on (9 characters). */
void vboard_set_version(const char *version);
/* The temperature the MCU reports from now on, in hundredths of a degree. */
void vboard_set_temperature(int16_t centi);
/* After a hang-up, plugs the MCU in again on a fresh pty (its new path
 * redirected from the tty path, as at start): 1 when it did, 0 when the MCU
 * had not hung up, -1 when no pty could be made. */
int vboard_replug(void);

/* A part that sits on the board's own I2C bus (the config's i2c_path): at
 * each start, once that bus is declared, the board calls every part added
 * here with the bus and the config. A model adds itself from a constructor
 * of high priority, before any other constructor may start a board. At most
 * VBOARD_I2C_PARTS parts; returns -1 beyond. Each program or preload library
 * that carries a board keeps its own list: a model always adds itself to
 * the board built with it. */
#define VBOARD_I2C_PARTS 8
typedef void (*vboard_i2c_part)(const char *bus_path, const vboard_config *cfg);
int vboard_add_i2c_part(vboard_i2c_part attach) __attribute__((visibility("hidden")));

/* Plug-in points for the radio models. */
void vboard_attach_mux_device(uint8_t mux_target, vboard_spi_device dev, void *ctx);
void vboard_attach_aux_device(vboard_spi_device dev, void *ctx);
/* Declares one more spidev node answered by dev (e.g. the aux radio's own bus). */
int vboard_declare_spidev(const char *path, vboard_spi_device dev, void *ctx);

/* Faults. A fault arms on the request whose number (counted from 0 since the
 * last vboard_fault_clear or vboard_start) is at least `after` and whose type
 * matches `req_type` (-1: any), and applies `times` times (-1: forever). */
typedef enum vboard_fault_kind {
    VBOARD_FAULT_NONE = 0,
    VBOARD_FAULT_SILENT,        /* read the request, never answer */
    VBOARD_FAULT_ACK_TYPE,      /* answer with type param instead of the right one */
    VBOARD_FAULT_OVERSIZE,      /* announce and send param more payload bytes than due */
    VBOARD_FAULT_SHORT,         /* announce and send param fewer payload bytes than due */
    VBOARD_FAULT_SPI_STATUS,    /* MULTIPLE_SPI: record number (param >> 8) gets status (param & 0xFF) */
    VBOARD_FAULT_SPI_BAD_LEN,   /* MULTIPLE_SPI: the last ack record announces param more bytes than it has */
    VBOARD_FAULT_GPIO_STATUS,   /* WRITE_GPIO: answer with GPIO status param */
    VBOARD_FAULT_PIECES,        /* send the answer param bytes at a time, 2 ms apart */
    VBOARD_FAULT_TRUNCATE,      /* send only the first param bytes of the answer, then nothing */
    VBOARD_FAULT_HANGUP,        /* send the first param bytes of the answer, then hang up the pty */
    VBOARD_FAULT_DELAY,         /* send the whole answer param ms late */
    VBOARD_FAULT_STALL,         /* send the first (param & 0xFFFF) bytes, then the rest (param >> 16) ms later */
    VBOARD_FAULT_FEWER_RECORDS, /* MULTIPLE_SPI: leave the last param acknowledge records out */
    VBOARD_FAULT_DEAF,          /* answer, then read nothing for param ms and throw away what came meanwhile */
    VBOARD_FAULT_DUPLICATE,     /* send the answer twice, back to back */
    VBOARD_FAULT_SPI_SHORT_RECORD, /* MULTIPLE_SPI: the last transfer clocks out param bytes fewer than asked,
                                      its acknowledge record (and the header's size) shortened to match */
    VBOARD_FAULT_STALE,         /* send the answer, then again the answer before it */
    VBOARD_FAULT_DEAF_KEEP,     /* answer, then read nothing for param ms, keeping what came: a request
                                   begun meanwhile is waited for whole */
    VBOARD_FAULT_STALE_FIRST,   /* send the answer before this one first, then this one */
    VBOARD_FAULT_SLOW,          /* send the answer a byte at a time, param ms apart */
    VBOARD_FAULT_TWICE_LATE,    /* send the answer, then again param ms later */
    VBOARD_FAULT_NO_ECHO        /* answer every request with id 0 instead of the request's (not taken
                                   as a request's fault: it holds alongside the others) */
} vboard_fault_kind;

/* 0, or -1 when the board already holds four faults still to come: the
 * fault is refused and those four are kept. */
int vboard_fault(vboard_fault_kind kind, int req_type, unsigned after, int times, uint32_t param);
/* The MCU drops a request begun and not finished when no byte of it has
 * come for this long, as firmware does; a request of a type it does not
 * know (0x07 and up) is read whole and answered with nothing. */
#define VBOARD_MCU_RECEIVE_TIMEOUT_MS 1000
/* Takes every fault away; an answer a DELAY fault holds back is dropped and
 * a DEAF spell ends at once. */
void vboard_fault_clear(void);

/* Faults of the spidev nodes: the next `times` SPI_IOC_MESSAGE requests fail
 * with EIO (VBOARD_SPIDEV_EIO) or report one byte less than asked
 * (VBOARD_SPIDEV_SHORT). */
typedef enum vboard_spidev_fault_kind {
    VBOARD_SPIDEV_OK = 0,
    VBOARD_SPIDEV_EIO,
    VBOARD_SPIDEV_SHORT
} vboard_spidev_fault_kind;
void vboard_spidev_fault(vboard_spidev_fault_kind kind, int times);
/* The same, after `skip` SPI_IOC_MESSAGE requests that go through as usual:
 * a transfer in the middle of a sequence fails. */
void vboard_spidev_fault_after(vboard_spidev_fault_kind kind, unsigned skip, int times);

#ifdef __cplusplus
}
#endif

#endif /* MELVO_VBOARD_H */
