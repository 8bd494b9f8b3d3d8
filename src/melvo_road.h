/*
 * melvo_road: the operations of one road to the board (the MCU's serial
 * port, or spidev), one table per road. The com modules (melvo_com,
 * kesto_com, drenn_com, olvex_com) find the table of their com type here and
 * forward through it; a road's file fills its table and nothing else. A new
 * road is one more table, and no com module changes.
 *
 * An operation a road does not have is null in its table: the com module
 * says so with its own line.
 */
#ifndef MELVO_ROAD_H
#define MELVO_ROAD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The concentrator's register access. */
struct melvo_cnx_ops {
    int (*open)(const char *device_path, void **com_target_out);
    int (*close)(void *com_target);
    int (*w)(void *com_target, uint8_t mux_target, uint16_t address, uint8_t data);
    int (*r)(void *com_target, uint8_t mux_target, uint16_t address, uint8_t *data);
    int (*rmw)(void *com_target, uint8_t mux_target, uint16_t address, uint8_t bit_offset, uint8_t bit_count,
               uint8_t data);
    int (*wb)(void *com_target, uint8_t mux_target, uint16_t address, const uint8_t *data, uint16_t size);
    int (*rb)(void *com_target, uint8_t mux_target, uint16_t address, uint8_t *data, uint16_t size);
    int (*set_write_mode)(unsigned int mode);
    int (*flush)(void *com_target);
    size_t (*chunk_size)(void);
    int (*get_temperature)(void *com_target, float *temperature);
    void (*write_state_reset)(void);
};

/* The kesto's frames. */
struct melvo_kesto_ops {
    /* 1: the kesto's frames travel on the concentrator link's handle, which
     * the kesto borrows; 0: the kesto opens a device of its own. */
    int borrows_concentrator_link;
    int (*open)(const char *device_path, void **com_target_out);
    int (*close)(void *com_target);
    int (*w)(void *com_target, uint8_t op_code, const uint8_t *data, uint16_t size);
    int (*r)(void *com_target, uint8_t op_code, uint8_t *data, uint16_t size);
    int (*set_write_mode)(unsigned int write_mode);
    int (*flush)(void *com_target);
    void (*write_state_reset)(void);
    /* Back to single mode with none of the kesto's stored records left
     * waiting; how many it dropped, or -1 when it could not drop them. */
    int (*discard_stored)(void);
};

/* The drenn's commands and the olvex's registers. */
struct melvo_radio_ops {
    int (*drenn_w)(void *com_target, uint8_t mux_target, uint8_t op_code, const uint8_t *data, uint16_t size);
    int (*drenn_r)(void *com_target, uint8_t mux_target, uint8_t op_code, uint8_t *data, uint16_t size);
    int (*olvex_r)(void *com_target, uint8_t mux_target, uint8_t address, uint8_t *data);
    int (*olvex_w)(void *com_target, uint8_t mux_target, uint8_t address, uint8_t data);
};

struct melvo_road {
    const char *name; /* "USB", "SPI": the open and close lines name it */
    struct melvo_cnx_ops cnx;
    struct melvo_kesto_ops kesto;
    struct melvo_radio_ops radio;
};

extern const struct melvo_road melvo_road_usb;
extern const struct melvo_road melvo_road_spi;

/* The road of a com type (CNX_COM_SPI, CNX_COM_USB), or null for any other. */
const struct melvo_road *melvo_road_of(int com_type);

/* The road of a com type, as melvo_road_of(); for one that has none, null
 * after the line of an operation called with it: "ERROR(func:line): wrong
 * communication type (SHOULD NOT HAPPEN)" when func is given, "ERROR: wrong
 * communication type (SHOULD NOT HAPPEN)" when it is null. */
const struct melvo_road *melvo_road_or_say(int com_type, const char *func, int line);

#ifdef __cplusplus
}
#endif

#endif
