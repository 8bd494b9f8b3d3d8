/* melvoctl reg: reads and writes the concentrator's registers. */
#ifndef MELVOCTL_REG_H
#define MELVOCTL_REG_H

#include "melvoctl_common.h"

/* argv[0] is "reg". Returns the exit status: 0, 1 on a failure, 2 on a usage error. */
int melvoctl_reg(melvoctl_link &link, int argc, char **argv);

#endif
