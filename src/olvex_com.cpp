/*
 * olvex_com: olvex register access by com type; only the SPI road reaches
 * the radios.
 */
#include "melvo_log_print.h"
#include "olvex_com.h"

#include "melvo_com.h"
#include "olvex_spi.h"

#include <stdio.h>

/* Only the SPI road reaches the radios: any other com type is refused with
 * its line. */
static int refuse_com_type(int com_type)
{
    if (com_type == CNX_COM_USB)
        melvo_printf("ERROR: USB COM type is not supported for olvex\n");
    else
        melvo_printf("ERROR: wrong communication type (SHOULD NOT HAPPEN)\n");
    return -1;
}

int olvex_com_r(int com_type, void *com_target, uint8_t mux_target, uint8_t address, uint8_t *data)
{
    if (data == NULL || com_target == NULL)
        return -1;

    if (com_type != CNX_COM_SPI)
        return refuse_com_type(com_type);
    return olvex_spi_r(com_target, mux_target, address, data);
}

int olvex_com_w(int com_type, void *com_target, uint8_t mux_target, uint8_t address, uint8_t data)
{
    if (com_target == NULL)
        return -1;

    if (com_type != CNX_COM_SPI)
        return refuse_com_type(com_type);
    return olvex_spi_w(com_target, mux_target, address, data);
}
