/*
 * olvex_com: olvex register access, forwarded through the road (melvo_road)
 * of the com type its caller passes; only the SPI road reaches the radios.
 */
#include "melvo_log_print.h"
#include "olvex_com.h"

#include "melvo_road.h"

#include <stddef.h>

/* The olvex's operations on the road of com_type, or null after the line of
 * a road that does not reach the radios, or of a com type that has none. */
static const struct melvo_radio_ops *road_or_say(int com_type)
{
    const struct melvo_road *road = melvo_road_or_say(com_type, NULL, 0);
    if (road == NULL)
        return NULL;
    if (road->radio.olvex_r == NULL) {
        melvo_printf("ERROR: %s COM type is not supported for olvex\n", road->name);
        return NULL;
    }
    return &road->radio;
}

int olvex_com_r(int com_type, void *com_target, uint8_t mux_target, uint8_t address, uint8_t *data)
{
    if (data == NULL || com_target == NULL)
        return -1;
    const struct melvo_radio_ops *ops = road_or_say(com_type);
    return ops != NULL ? ops->olvex_r(com_target, mux_target, address, data) : -1;
}

int olvex_com_w(int com_type, void *com_target, uint8_t mux_target, uint8_t address, uint8_t data)
{
    if (com_target == NULL)
        return -1;
    const struct melvo_radio_ops *ops = road_or_say(com_type);
    return ops != NULL ? ops->olvex_w(com_target, mux_target, address, data) : -1;
}
