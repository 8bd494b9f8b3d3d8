/*
 * melvo_road: the road of each com type, and the one line of a com type
 * that has none.
 */
#include "melvo_log_print.h"
#include "melvo_road.h"

#include "melvo_com.h"

const struct melvo_road *melvo_road_of(int com_type)
{
    switch (com_type) {
    case CNX_COM_SPI:
        return &melvo_road_spi;
    case CNX_COM_USB:
        return &melvo_road_usb;
    default:
        return NULL;
    }
}

const struct melvo_road *melvo_road_or_say(int com_type, const char *func, int line)
{
    const struct melvo_road *road = melvo_road_of(com_type);
    if (road != NULL)
        return road;
    if (func != NULL)
        melvo_printf("ERROR(%s:%d): wrong communication type (SHOULD NOT HAPPEN)\n", func, line);
    else
        melvo_printf("ERROR: wrong communication type (SHOULD NOT HAPPEN)\n");
    return NULL;
}
