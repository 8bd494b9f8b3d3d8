/**
 * @file
 * melvo_log: where the library's lines go.
 *
 * Every line the library prints (its ERROR, WARNING, INFO and progress
 * lines) passes through one place. A program that registers no sink gets
 * each line on standard output exactly as it always has; a forwarder that
 * keeps its own standard output for itself registers a sink and places the
 * lines in its own log: each line comes with its level, and
 * melvo_log_text() gives its text without the level word, for a log that
 * records the level itself.
 *
 * A syslog sink:
 * @code
 * static void to_syslog(enum melvo_log_level level, const char *line, void *context)
 * {
 *     (void)context;
 *     syslog(level == MELVO_LOG_ERROR ? LOG_ERR : level == MELVO_LOG_WARNING ? LOG_WARNING : LOG_INFO,
 *            "%s", melvo_log_text(line));
 * }
 * ...
 * melvo_log_set_sink(to_syslog, NULL);
 * @endcode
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

/**
 * The text of a line without its level word: @p line past a leading
 * "ERROR", "WARNING", "INFO" or "DEBUG" and the colon and spaces that follow
 * it, so "INFO: Configuring TTY" gives "Configuring TTY"; a line without a
 * level word is its own text. A sink that hands the level to a log of its
 * own (syslog, a journal) logs this text, so the level is not told twice.
 *
 * It returns a pointer into @p line (valid as long as the line is, that is
 * during the sink's call), never null for a line that is not null; it keeps
 * no state and may be called from any thread.
 *
 * @param line a line as a sink receives it.
 * @return the line's text.
 */
MELVO_API const char *melvo_log_text(const char *line);

/** The longest line a sink receives, with its terminating zero. */
#define MELVO_LOG_LINE_MAX 1024

#ifdef __cplusplus
}
#endif

#endif /* MELVO_LOG_H */
