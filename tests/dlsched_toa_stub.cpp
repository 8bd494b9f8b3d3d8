/* Test-only cnx_time_on_air: lets the queue's suites link libdlsched without
 * libmelvo. The wanted time on air sits in the last four payload bytes, so
 * that suites keep the first ones for their own use (ids). */
#include "dlsched_toa_stub.h"

#include <string.h>

static const size_t TOA_AT = sizeof(((cnx_tx_packet *)0)->payload) - 4;

static thread_local stub_toa_call last_call;
static thread_local void (*call_hook)(void *);
static thread_local void *call_hook_arg;

void stub_set_toa_ms(cnx_tx_packet *packet, uint32_t toa_ms)
{
    memcpy(&packet->payload[TOA_AT], &toa_ms, sizeof(toa_ms));
}

void stub_toa_reset(void (*hook)(void *), void *arg)
{
    last_call = stub_toa_call{};
    call_hook = hook;
    call_hook_arg = arg;
}

stub_toa_call stub_toa_last(void)
{
    return last_call;
}

extern "C" uint32_t cnx_time_on_air(const cnx_tx_packet *packet)
{
    last_call.calls++;
    last_call.count_us = packet->count_us;
    last_call.send_mode = packet->send_mode;
    if (call_hook != nullptr) {
        void (*hook)(void *) = call_hook;
        call_hook = nullptr;
        hook(call_hook_arg);
    }
    uint32_t toa_ms;
    memcpy(&toa_ms, &packet->payload[TOA_AT], sizeof(toa_ms));
    return toa_ms;
}
