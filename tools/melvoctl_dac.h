/* melvoctl dac: configures the board's AD5338R over I2C. */
#ifndef MELVOCTL_DAC_H
#define MELVOCTL_DAC_H
/* argv[0] is "dac". Returns the exit status: 0, 1 on a failure, 2 on a usage error. */
int melvoctl_dac(int argc, char **argv);
#endif
