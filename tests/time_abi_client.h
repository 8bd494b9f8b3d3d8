/*
 * A C client of melvo_aux's time records, built twice into test_time_abi:
 * once with the C library's default time_t and once with -D_TIME_BITS=64
 * (see CMakeLists.txt). On a 32-bit target these are the two layouts of
 * struct timeval; on a 64-bit one they are the same.
 */
#ifndef TIME_ABI_CLIENT_H
#define TIME_ABI_CLIENT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct time_abi_report {
    size_t record_size;   /* sizeof(struct timeval) in the client */
    int guard_intact;     /* 1: nothing after the client's record was written */
    int fresh;            /* timeout_check(start, 5000) right after timeout_start */
    int ten_seconds_ago;  /* timeout_check of a start 10 s back, 5000 ms */
    int null_start;       /* 1: timeout_start(NULL) returned */
    long long clock_skew; /* seconds between the record and the client's own clock */
};

void time_abi_client_default(struct time_abi_report *report);
void time_abi_client_time64(struct time_abi_report *report);

#ifdef __cplusplus
}
#endif

#endif /* TIME_ABI_CLIENT_H */
