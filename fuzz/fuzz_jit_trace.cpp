// The downlink-trace reader of `melvoctl jit`: any bytes as the trace file.
// The replay must end (the queue empties within one turn of the counter),
// count every line it admitted as released or dropped, and count each
// downlink line once as admitted or refused.
#include "melvoctl_common.h"
#include "melvoctl_jit.h"

#include <stdio.h>
#include <stdlib.h>

#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The replay's lines, and its complaints about bad lines, would drown the
    // fuzzer's; the stream is swapped, not descriptor 2, which the fuzzer and
    // the sanitizers report on.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    stderr = fopen("/dev/null", "w");
    if (stderr == nullptr)
        abort();
    melvoctl_out = stdout; /* where the command's results go */
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    // The first bytes choose the start counter and the step: 10 ms to the
    // largest, so that a downlink 512 s ahead costs at most 51200 peeks.
    const uint32_t start = (uint32_t)data[0] << 24 | (uint32_t)data[1] << 8;
    const uint32_t step = 10000 + (uint32_t)data[2] * 117; // up to 39835 us
    FILE *in = fmemopen((void *)(data + 3), size - 3, "r");
    if (in == nullptr)
        return 0;
    melvoctl_jit_summary s{};
    const int status = melvoctl_jit_replay(in, "fuzz", start, step, &s);
    fclose(in);
    if (status == 0 && s.released + s.dropped != s.accepted)
        __builtin_trap();
    if (s.accepted + s.refused != s.lines)
        __builtin_trap();
    return 0;
}
