/*
 * melvo_log, inside the library: melvo_printf is the library's printf. It
 * prints to standard output as printf does while no sink is registered, and
 * hands each line to the sink when one is.
 */
#ifndef MELVO_LOG_PRINT_H
#define MELVO_LOG_PRINT_H

#include "melvo_log.h"

#ifdef __cplusplus
extern "C" {
#endif

int melvo_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
