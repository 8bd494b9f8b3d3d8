/* melvoctl info: what the board tells about itself on the link's road. */
#ifndef MELVOCTL_INFO_H
#define MELVOCTL_INFO_H

#include "melvoctl_common.h"

/* argv[0] is "info". Returns the exit status: 0, 1 on a failure, 2 on a usage error. */
int melvoctl_info(melvoctl_link &link, int argc, char **argv);

#endif
