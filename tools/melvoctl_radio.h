/* melvoctl radio and melvoctl drenn: the front-end radios from the command line. */
#ifndef MELVOCTL_RADIO_H
#define MELVOCTL_RADIO_H

#include "melvoctl_common.h"

/* argv[0] is "radio" or "drenn"; link is the one the link options gave
 * (path null: none). Returns the exit status: 0, 1 on a failure, 2 on a
 * usage error. */
int melvoctl_radio(melvoctl_link &link, int argc, char **argv);
int melvoctl_drenn(melvoctl_link &link, int argc, char **argv);

#endif
