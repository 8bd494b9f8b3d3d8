/**
 * @file
 * melvo_log: where the library's lines go.
 *
 * Every line the library prints (its ERROR, WARNING, INFO and progress
 * lines) passes through one place. A program that registers no sink gets
 * each line on standard output exactly as it always has; a forwarder that
 * keeps its own standard output for itself registers a sink and places the
 * lines in its own log.
 */
#ifndef MELVO_LOG_H
#define MELVO_LOG_H

#include "melvo_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The level of a line, read from its first word ("ERROR", "WARNING",
 * "INFO", "DEBUG"); a line with none of these is MELVO_LOG_INFO. */
enum melvo_log_level {
    MELVO_LOG_DEBUG = 0,   /**< a line that begins with "DEBUG" */
    MELVO_LOG_INFO = 1,    /**< a line that begins with "INFO", or with no level word */
    MELVO_LOG_WARNING = 2, /**< a line that begins with "WARNING" */
    MELVO_LOG_ERROR = 3    /**< a line that begins with "ERROR" */
};

/**
 * Receives one line at a time, without its newline. The line is valid only
 * during the call. A sink is called from whichever thread made the library
 * call that printed; it must not call back into the library.
 *
 * @param level   the line's level.
 * @param line    the line, without its newline.
 * @param context what melvo_log_set_sink() was given.
 */
typedef void (*melvo_log_sink)(enum melvo_log_level level, const char *line, void *context);

/**
 * Registers the sink that receives the library's lines from now on; a null
 * sink puts the default back: each line on standard output with its
 * newline, as the library prints without a sink. Lines longer than
 * #MELVO_LOG_LINE_MAX - 1 bytes reach a sink cut to that length.
 *
 * @param sink    the function to call for each line, or null.
 * @param context passed back to @p sink on each call.
 */
MELVO_API void melvo_log_set_sink(melvo_log_sink sink, void *context);

/** The longest line a sink receives, with its terminating zero. */
#define MELVO_LOG_LINE_MAX 1024

#ifdef __cplusplus
}
#endif

#endif /* MELVO_LOG_H */
