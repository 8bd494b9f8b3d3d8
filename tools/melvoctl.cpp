#include "melvoctl_jit.h"
int main(int argc, char **argv) { return argc > 1 ? melvoctl_jit(argc - 1, argv + 1) : 2; }
