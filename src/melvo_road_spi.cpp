/*
 * The spidev road: the concentrator's SPI backend, the kesto on a spidev
 * device of its own (kesto_spi), the drenn and the olvex on the
 * concentrator's device (drenn_spi, olvex_spi). Every access goes out at
 * once: there is no write mode to change and nothing to flush.
 */
#include "melvo_log_print.h"
#include "melvo_road.h"

#include "drenn_spi.h"
#include "kesto_spi.h"
#include "melvo_spi.h"
#include "olvex_spi.h"

/* The line number the temperature's refusal has always carried. */
#define LINE_TEMP_SPI 361

static int spi_set_write_mode(unsigned int mode)
{
    (void)mode;
    return 0;
}

static int spi_flush(void *com_target)
{
    (void)com_target;
    return 0;
}

static int spi_get_temperature(void *com_target, float *temperature)
{
    (void)com_target;
    (void)temperature;
    melvo_printf("ERROR(%s:%d): not supported for SPI com\n", "cnx_com_get_temperature", LINE_TEMP_SPI);
    return -1;
}

static void spi_write_state_reset(void)
{
}

static int spi_discard_stored(void)
{
    return 0;
}

const struct melvo_road melvo_road_spi = {
    "SPI",
    {cnx_spi_open, cnx_spi_close, cnx_spi_w, cnx_spi_r, cnx_spi_rmw, cnx_spi_wb, cnx_spi_rb, spi_set_write_mode,
     spi_flush, cnx_spi_chunk_size, spi_get_temperature, spi_write_state_reset},
    {0, cnx_spi_open, cnx_spi_close, kesto_spi_w, kesto_spi_r, spi_set_write_mode, spi_flush, spi_write_state_reset,
     spi_discard_stored},
    {drenn_spi_w, drenn_spi_r, olvex_spi_r, olvex_spi_w},
};
