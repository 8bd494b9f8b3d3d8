/* melvoctl kesto: brings up the auxiliary radio, runs listen-before-talk and
 * spectral scans. */
#ifndef MELVOCTL_KESTO_H
#define MELVOCTL_KESTO_H
#include "melvoctl_common.h"

/* argv[0] is "kesto"; link is what the link options gave (path null:
 * none). Returns the exit status: 0, 1 on a failure, 2 on a usage error,
 * 128 + the signal's number when a sweep was stopped by one. */
int melvoctl_kesto(melvoctl_link &link, int argc, char **argv);
#endif
