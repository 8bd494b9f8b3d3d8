#include "melvoctl_jit.h"
#include <cstdio>
int melvoctl_jit(int, char **) { std::fprintf(stderr, "melvoctl: jit: not built yet\n"); return 1; }
