/* melvoctl dac: configures the board's AD5338R over I2C. */
#ifndef MELVOCTL_DAC_H
#define MELVOCTL_DAC_H
#include "melvoctl_common.h"

/* argv[0] is "dac"; of the link options only --virtual means something to
 * it. Returns the exit status: 0, 1 on a failure, 2 on a usage error. */
int melvoctl_dac(melvoctl_link &link, int argc, char **argv);
#endif
