/*
 * olvex_com: olvex register access by com type; only the SPI road reaches
 * the radios.
 */
#include "olvex_com.h"

#include "melvo_com.h"
#include "olvex_spi.h"

#include <stdio.h>

int olvex_com_r(int com_type, void *com_target, uint8_t mux_target, uint8_t address, uint8_t *data)
{
    if (data == NULL || com_target == NULL)
        return -1;

    switch (com_type) {
    case CNX_COM_SPI:
        return olvex_spi_r(com_target, mux_target, address, data);
    case CNX_COM_USB:
        printf("ERROR: USB COM type is not supported for olvex\n");
        return -1;
    default:
        printf("ERROR: wrong communication type (SHOULD NOT HAPPEN)\n");
        return -1;
    }
}

int olvex_com_w(int com_type, void *com_target, uint8_t mux_target, uint8_t address, uint8_t data)
{
    if (com_target == NULL)
        return -1;

    switch (com_type) {
    case CNX_COM_SPI:
        return olvex_spi_w(com_target, mux_target, address, data);
    case CNX_COM_USB:
        printf("ERROR: USB COM type is not supported for olvex\n");
        return -1;
    default:
        printf("ERROR: wrong communication type (SHOULD NOT HAPPEN)\n");
        return -1;
    }
}
