/*
 * melvo_usb: the concentrator link through the board's MCU. Register
 * accesses become SPI transfer or read-modify-write records for the MCU,
 * sent at once or queued in the bulk buffer until a flush.
 */
#include "melvo_log_print.h"
#include "melvo_usb.h"
#include "melvo_usb_state.h"

#include "melvo_mcu.h"
#include "melvo_mcu_bulk.h"
#include "melvo_mcu_exchange.h"
#include "melvo_mcu_port.h"
#include "melvo_mcu_step.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

const char *const mcu_version_string = "00.02.06";

/* 0 = single, 1 = bulk. */
static unsigned int _cnx_write_mode = 0;
/* Id of the next write or read-modify-write record, and the store attempts
 * since the last flush, in 8 bits as the MCU's record id. */
static uint8_t _cnx_spi_req_nb = 0;

/* Bytes of a write-burst record before the data: the transfer record head
 * (id, type, device, length) and the SPI frame head (mux, address). */
#define WB_RECORD_HEAD 8
/* A read burst also clocks out one dummy byte before the data. */
#define RB_RECORD_HEAD 9
#define RMW_RECORD_SIZE 6

/* Input flags cleared for a raw port; the same mask cleared on the output
 * flags turns OPOST off (with the NLDLY, upper CRDLY and TABDLY bits). */
#define TTY_RAW_CLEAR_MASK ((tcflag_t)(IGNBRK | ICRNL | IXON | IXANY | IXOFF))

/* GPIO lines of the MCU (port 0) that drive the concentrator's reset. */
#define QUARN_GPIO_PORT 0

/* Pin 1 high, a high pulse on pin 2, a low pulse on pin 8: {pin, value}. */
static const uint8_t quarn_reset_steps[5][2] = {{1, 1}, {2, 1}, {2, 0}, {8, 0}, {8, 1}};

static int reset_quarn(int fd)
{
    /* Every write goes out, even after a failed one. */
    int ret = 0;
    for (size_t i = 0; i < sizeof quarn_reset_steps / sizeof quarn_reset_steps[0]; i++) {
        if (mcu_gpio_write(fd, QUARN_GPIO_PORT, quarn_reset_steps[i][0], quarn_reset_steps[i][1]) < 0)
            ret = -1;
    }
    return ret;
}

int set_interface_attribs_linux(int fd, int speed)
{
    struct termios tty;
    if (tcgetattr(fd, &tty) != 0)
        return -1;

    cfsetispeed(&tty, (speed_t)speed);
    cfsetospeed(&tty, (speed_t)speed);
    tty.c_iflag &= ~TTY_RAW_CLEAR_MASK;
    tty.c_oflag &= ~TTY_RAW_CLEAR_MASK;
    tty.c_cflag &= ~(tcflag_t)(PARENB | CSTOPB);
    tty.c_cflag |= (tcflag_t)(CS8 | CREAD | CLOCAL);
    tty.c_lflag = 0;
    /* While configuring, reads return at once with what is waiting. */
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = 0;

    if (tcsetattr(fd, TCSANOW, &tty) != 0)
        return -1;
    return 0;
}

int set_blocking_linux(int fd, uint8_t blocking)
{
    struct termios tty;
    if (tcgetattr(fd, &tty) != 0)
        return -1;

    tty.c_cc[VMIN] = blocking;
    tty.c_cc[VTIME] = 1; /* 0.1 s between bytes ends a read */

    if (tcsetattr(fd, TCSANOW, &tty) != 0)
        return -1;
    return 0;
}

static void open_failed(int fd, int *cell, void **com_target_out)
{
    mcu_link_detach();
    close(fd);
    free(cell);
    *com_target_out = NULL;
}

static int usb_open(const char *device_path, void **com_target_out)
{
    if (device_path == NULL || com_target_out == NULL)
        return -1;

    int *cell = (int *)malloc(sizeof *cell);
    if (cell == NULL)
        return -1;

    /* Close-on-exec: a child of the caller must not keep the port, nor
     * with it the lock below. */
    const int fd = open(device_path, O_RDWR | O_NOCTTY | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        melvo_printf("ERROR: failed to open COM port %s - %s\n", device_path, strerror(errno));
        free(cell);
        return -1;
    }

    /* One user per port: a second program on the same MCU would take the
     * other's acknowledges as its own. The lock goes with the descriptor. */
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            melvo_printf("ERROR: COM port %s is in use by another process\n", device_path);
        else
            melvo_printf("ERROR: failed to lock COM port %s - %s\n", device_path, strerror(errno));
        close(fd);
        free(cell);
        return -1;
    }
    /* Every wait on the port is bounded by the MCU layer; a blocking write
     * to a port that takes nothing would not be. */
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        melvo_printf("ERROR: failed to configure COM port %s\n", device_path);
        close(fd);
        free(cell);
        return -1;
    }
    melvo_printf("INFO: Configuring TTY\n");
    if (set_interface_attribs_linux(fd, B115200) != 0) {
        melvo_printf("ERROR: failed to configure COM port %s\n", device_path);
        close(fd);
        free(cell);
        return -1;
    }

    /* Whatever the MCU sent before we came is not an answer to us. */
    melvo_printf("INFO: Flushing TTY\n");
    uint8_t byte;
    while (read(fd, &byte, 1) > 0)
        melvo_printf("NOTE: flushing serial port (0x%2X)\n", (unsigned int)byte);

    melvo_printf("INFO: Setting TTY in blocking mode\n");
    if (set_blocking_linux(fd, 1) != 0) {
        melvo_printf("ERROR: failed to configure COM port %s\n", device_path);
        close(fd);
        free(cell);
        return -1;
    }

    mcu_link_attach(fd, device_path);
    *cell = fd;
    *com_target_out = cell;

    melvo_printf("INFO: Connect to MCU\n");
    mcu_ping_reply ping;
    if (mcu_ping(fd, &ping) != 0) {
        melvo_printf("ERROR: failed to ping the concentrator MCU\n");
        open_failed(fd, cell, com_target_out);
        return -1;
    }
    /* The first character of the version text is not part of the number. */
    if (strcmp(ping.version + 1, mcu_version_string) != 0)
        melvo_printf("WARNING: MCU version mismatch (expected:%s, got:%s)\n", mcu_version_string, ping.version);
    melvo_printf("INFO: Concentrator MCU version is %s\n", ping.version);

    mcu_status_reply status;
    if (mcu_get_status(fd, &status) != 0) {
        melvo_printf("ERROR: failed to get status from the concentrator MCU\n");
        open_failed(fd, cell, com_target_out);
        return -1;
    }
    melvo_printf("INFO: MCU status: sys_time:%u temperature:%.1foC\n", (unsigned int)status.sys_time,
           (double)status.temperature);

    if (reset_quarn(fd) != 0) {
        melvo_printf("ERROR: failed to reset QUARN\n");
        open_failed(fd, cell, com_target_out);
        return -1;
    }
    return 0;
}

/* One sequence: on a silent MCU the greeting and the reset wait one bound
 * in all, not one per exchange. */
int cnx_usb_open(const char *device_path, void **com_target_out)
{
    mcu_sequence_begin();
    const int ret = usb_open(device_path, com_target_out);
    mcu_sequence_end();
    return ret;
}

static int usb_close(void *com_target);

int cnx_usb_close(void *com_target)
{
    if (com_target == NULL)
        return -1;
    mcu_sequence_begin();
    const int ret = usb_close(com_target);
    mcu_sequence_end();
    return ret;
}

static int usb_close(void *com_target)
{
    int *cell = (int *)com_target;
    const int fd = *cell;

    const int reset_ret = reset_quarn(fd);
    if (reset_ret != 0)
        melvo_printf("ERROR: failed to reset QUARN\n");

    mcu_link_detach();
    const int close_ret = close(fd);
    free(cell);
    if (close_ret != 0)
        melvo_printf("ERROR: failed to close USB file\n");

    if (reset_ret != 0 || close_ret != 0) {
        melvo_printf("ERROR: USB PORT FAILED TO CLOSE\n");
        return -1;
    }
    return 0;
}

/* A record longer than one request can carry is refused here, with the lines
 * the MCU layer gives for it, before it is built. */
static int refuse_oversize_record(size_t len)
{
    if (_cnx_write_mode == 1) {
        (void)mcu_spi_store_refused(len);
        _cnx_spi_req_nb = (uint8_t)(_cnx_spi_req_nb + 1); /* a refused store uses up its id */
        return -1;
    }
    (void)mcu_spi_refuse_oversize(len);
    return -1;
}

/* Queues one record (bulk mode) or sends it at once (single mode). */
static int send_or_store(int fd, uint8_t *record, size_t len)
{
    if (_cnx_write_mode == 1) {
        const int ret = mcu_spi_store_for(MCU_BULK_CNX, record, (uint16_t)len);
        _cnx_spi_req_nb = (uint8_t)(_cnx_spi_req_nb + 1);
        return (ret != 0) ? -1 : 0;
    }
    return (mcu_spi_write(fd, record, len) != 0) ? -1 : 0;
}

int cnx_usb_wb(void *com_target, uint8_t mux_target, uint16_t address, const uint8_t *data, uint16_t size)
{
    if (data == NULL || com_target == NULL)
        return -1;

    const size_t len = (size_t)size + WB_RECORD_HEAD;
    if (len > UINT16_MAX) {
        melvo_printf("ERROR: %s: burst of %u bytes does not fit one SPI record\n", __func__, (unsigned int)size);
        return -1;
    }

    uint8_t record[MCU_MAX_PAYLOAD_SIZE];
    if (len > sizeof record)
        return refuse_oversize_record(len);

    const uint16_t n = (uint16_t)(size + 3);
    record[0] = _cnx_spi_req_nb;
    record[1] = SPI_RECORD_TRANSFER;
    record[2] = 0; /* the concentrator's SPI bus */
    record[3] = (uint8_t)(n >> 8);
    record[4] = (uint8_t)(n & 0xFF);
    record[5] = mux_target;
    record[6] = (uint8_t)((address >> 8) | 0x80); /* write */
    record[7] = (uint8_t)(address & 0xFF);
    memcpy(record + WB_RECORD_HEAD, data, size);
    return send_or_store(*(int *)com_target, record, len);
}

int cnx_usb_w(void *com_target, uint8_t mux_target, uint16_t address, uint8_t data)
{
    return cnx_usb_wb(com_target, mux_target, address, &data, 1);
}

int cnx_usb_rb(void *com_target, uint8_t mux_target, uint16_t address, uint8_t *data, uint16_t size)
{
    if (data == NULL || com_target == NULL)
        return -1;

    const size_t len = (size_t)size + RB_RECORD_HEAD;
    if (len > UINT16_MAX) {
        melvo_printf("ERROR: %s: burst of %u bytes does not fit one SPI record\n", __func__, (unsigned int)size);
        return -1;
    }
    if (_cnx_write_mode == 1) {
        melvo_printf("ERROR: USB READ BURST FAILURE - bulk mode is enabled\n");
        return -1;
    }

    uint8_t record[MCU_MAX_PAYLOAD_SIZE];
    if (len > sizeof record)
        return refuse_oversize_record(len);

    const uint16_t n = (uint16_t)(size + 4);
    record[0] = 0;
    record[1] = SPI_RECORD_TRANSFER;
    record[2] = 0; /* the concentrator's SPI bus */
    record[3] = (uint8_t)(n >> 8);
    record[4] = (uint8_t)(n & 0xFF);
    record[5] = mux_target;
    record[6] = (uint8_t)((address >> 8) & 0x7F); /* read */
    record[7] = (uint8_t)(address & 0xFF);
    record[8] = 0; /* dummy byte while the register address settles */
    memcpy(record + RB_RECORD_HEAD, data, size);

    uint8_t ack_header[MCU_HEADER_SIZE];
    if (mcu_spi_exchange(*(int *)com_target, record, len, ack_header) != 0)
        return -1;

    /* Take register bytes only from an acknowledge that answers this record
     * whole: anything shorter would hand back the bytes we sent. */
    const uint16_t got = cmd_get_size(ack_header);
    const uint16_t ack_n = (uint16_t)(((unsigned int)record[3] << 8) | record[4]);
    if (got != len || record[1] != SPI_RECORD_TRANSFER || ack_n != n) {
        melvo_printf("ERROR: %s: ACK of %u bytes does not answer a read of %u bytes\n", __func__, (unsigned int)got,
               (unsigned int)size);
        mcu_link_set_out_of_step(); /* the answer may have been another's */
        return -1;
    }
    memcpy(data, record + RB_RECORD_HEAD, size);
    return 0;
}

int cnx_usb_r(void *com_target, uint8_t mux_target, uint16_t address, uint8_t *data)
{
    return cnx_usb_rb(com_target, mux_target, address, data, 1);
}

int cnx_usb_rmw(void *com_target, uint16_t address, uint8_t bit_offset, uint8_t bit_count, uint8_t data)
{
    if (com_target == NULL)
        return -1;

    /* Low 8 bits of ((1 << bit_count) - 1) << bit_offset and of
     * data << bit_offset, without shifting past the width of an int. */
    const unsigned int field = (bit_count >= 8) ? 0xFFU : ((1U << bit_count) - 1U);
    const uint8_t mask = (bit_offset >= 8) ? 0 : (uint8_t)((field << bit_offset) & 0xFFU);
    const uint8_t bits = (bit_offset >= 8) ? 0 : (uint8_t)(((unsigned int)data << bit_offset) & 0xFFU);

    uint8_t record[RMW_RECORD_SIZE];
    record[0] = _cnx_spi_req_nb;
    record[1] = SPI_RECORD_RMW;
    record[2] = (uint8_t)(address >> 8);
    record[3] = (uint8_t)(address & 0xFF);
    record[4] = mask;
    record[5] = bits;
    return send_or_store(*(int *)com_target, record, sizeof record);
}

int cnx_usb_set_write_mode(unsigned int mode)
{
    if (mode > 1) {
        melvo_printf("ERROR: wrong write mode\n");
        return -1;
    }
    _cnx_write_mode = mode;
    return 0;
}

int cnx_usb_flush(void *com_target)
{
    if (com_target == NULL)
        return -1;
    if (_cnx_write_mode != 1) {
        melvo_printf("ERROR: %s: cannot flush in single write mode\n", __func__);
        return -1;
    }

    /* Back to single mode before anything is sent, whatever follows. */
    _cnx_write_mode = 0;

    /* Our records may have gone out with the auxiliary radio's flush: when
     * that flush failed, they never happened, and this flush says so. */
    const unsigned int lost = mcu_spi_take_lost(MCU_BULK_CNX);
    const unsigned int queued = mcu_spi_queued_for(MCU_BULK_CNX);
    _cnx_spi_req_nb = 0;
    if (queued == 0 && lost == 0) {
        melvo_printf("INFO: no SPI request to flush\n");
        return 0;
    }

    int ret = 0;
    if (queued > 0) {
        ret = mcu_spi_flush(*(int *)com_target);
        if (ret != 0)
            melvo_printf("ERROR: Failed to flush USB write buffer\n");
        (void)mcu_spi_take_lost(MCU_BULK_CNX); /* our own failure, reported above */
    }
    if (lost > 0) {
        melvo_printf("ERROR: %s: %u SPI requests stored in bulk mode were lost when another flush of the bulk buffer "
               "failed\n",
               __func__, lost);
        ret = -1;
    }
    return ret;
}

void cnx_usb_write_state_reset(void)
{
    _cnx_write_mode = 0;
    _cnx_spi_req_nb = 0;
}

size_t cnx_usb_chunk_size(void)
{
    return CNX_USB_CHUNK_SIZE;
}

int cnx_usb_get_temperature(void *com_target, float *temperature)
{
    if (com_target == NULL || temperature == NULL)
        return -1;

    mcu_status_reply status;
    if (mcu_get_status(*(int *)com_target, &status) != 0) {
        melvo_printf("ERROR: failed to get status from the concentrator MCU\n");
        return -1;
    }
    *temperature = status.temperature;
    return 0;
}
