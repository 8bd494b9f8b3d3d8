/* melvoctl jit: replays a downlink trace through the queue. */
#ifndef MELVOCTL_JIT_H
#define MELVOCTL_JIT_H
/* argv[0] is "jit". Returns the exit status: 0, 1 on a failure, 2 on a usage error. */
int melvoctl_jit(int argc, char **argv);
#endif
