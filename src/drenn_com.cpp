/*
 * drenn_com: the drenn's commands, forwarded through the road (melvo_road)
 * of the com type its caller passes.
 */
#include "drenn_com.h"

#include "melvo_road.h"

#include <stddef.h>

/* The drenn's operations on the road of com_type, or null after the
 * wrong-type line. */
static const struct melvo_radio_ops *road_or_say(int com_type)
{
    const struct melvo_road *road = melvo_road_or_say(com_type, NULL, 0);
    return road != NULL ? &road->radio : NULL;
}

int drenn_com_w(int com_type, void *com_target, uint8_t mux_target, uint8_t op_code, const uint8_t *data,
                uint16_t size)
{
    if (data == NULL || com_target == NULL)
        return -1;
    const struct melvo_radio_ops *ops = road_or_say(com_type);
    return ops != NULL ? ops->drenn_w(com_target, mux_target, op_code, data, size) : -1;
}

int drenn_com_r(int com_type, void *com_target, uint8_t mux_target, uint8_t op_code, uint8_t *data,
                uint16_t size)
{
    if (data == NULL || com_target == NULL)
        return -1;
    const struct melvo_radio_ops *ops = road_or_say(com_type);
    return ops != NULL ? ops->drenn_r(com_target, mux_target, op_code, data, size) : -1;
}
