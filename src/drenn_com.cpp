/*
 * drenn_com: picks the drenn's road by the com type its caller passes.
 */
#include "melvo_log_print.h"
#include "drenn_com.h"

#include "drenn_spi.h"
#include "drenn_usb.h"
#include "melvo_com.h"

#include <stdio.h>

int drenn_com_w(int com_type, void *com_target, uint8_t mux_target, uint8_t op_code, const uint8_t *data,
                uint16_t size)
{
    if (data == NULL || com_target == NULL)
        return -1;

    switch (com_type) {
    case CNX_COM_SPI:
        return drenn_spi_w(com_target, mux_target, op_code, data, size);
    case CNX_COM_USB:
        return drenn_usb_w(com_target, mux_target, op_code, data, size);
    default:
        melvo_printf("ERROR: wrong communication type (SHOULD NOT HAPPEN)\n");
        return -1;
    }
}

int drenn_com_r(int com_type, void *com_target, uint8_t mux_target, uint8_t op_code, uint8_t *data,
                uint16_t size)
{
    if (data == NULL || com_target == NULL)
        return -1;

    switch (com_type) {
    case CNX_COM_SPI:
        return drenn_spi_r(com_target, mux_target, op_code, data, size);
    case CNX_COM_USB:
        return drenn_usb_r(com_target, mux_target, op_code, data, size);
    default:
        melvo_printf("ERROR: wrong communication type (SHOULD NOT HAPPEN)\n");
        return -1;
    }
}
