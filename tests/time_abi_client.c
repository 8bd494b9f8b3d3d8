/*
 * The client of time_abi_client.h: TIME_ABI_CLIENT names the entry, the
 * build's flags pick the time_t.
 */
#include "time_abi_client.h"

#include <string.h>
#include <sys/time.h>

#include <melvo_aux.h>

enum { guard_size = 16, guard_byte = 0xA5 };

/* The record with what lies after it in the caller's frame. */
struct guarded_record {
    struct timeval tv;
    unsigned char guard[guard_size];
};

static int guard_intact(const struct guarded_record *r)
{
    for (int i = 0; i < guard_size; i++)
        if (r->guard[i] != guard_byte)
            return 0;
    return 1;
}

void TIME_ABI_CLIENT(struct time_abi_report *report)
{
    struct guarded_record rec;
    memset(&rec, guard_byte, sizeof rec);
    report->record_size = sizeof rec.tv;

    timeout_start(&rec.tv);
    _meas_time_start(&rec.tv);
    _meas_time_stop(4, rec.tv, "time_abi_client");
    report->guard_intact = guard_intact(&rec);
    report->fresh = timeout_check(rec.tv, 5000);

    struct timeval back = rec.tv;
    back.tv_sec -= 10;
    report->ten_seconds_ago = timeout_check(back, 5000);

    timeout_start(NULL);
    report->null_start = 1;

    struct timeval now;
    gettimeofday(&now, NULL);
    report->clock_skew = (long long)now.tv_sec - (long long)rec.tv.tv_sec;
}
