/* melvoctl jit: replays a downlink trace through the queue. */
#ifndef MELVOCTL_JIT_H
#define MELVOCTL_JIT_H
#include "melvoctl_common.h"

#include <cstdint>
#include <cstdio>

/* argv[0] is "jit"; it takes no link. Returns the exit status: 0, 1 on a
 * failure, 2 on a usage error. */
int melvoctl_jit(melvoctl_link &link, int argc, char **argv);

/* What one replay saw; released + dropped == accepted once the queue emptied. */
struct melvoctl_jit_summary {
    unsigned lines, accepted, refused, released, dropped, bad;
};
/* Replays the trace read from in (name is the one its messages give) and
 * prints what the command prints after its options; the exit status as
 * melvoctl_jit gives it. */
int melvoctl_jit_replay(FILE *in, const char *name, uint32_t start, uint32_t step, melvoctl_jit_summary *summary);
#endif
