/*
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

#ifdef __cplusplus
extern "C" {
#endif

/* The level of a line, read from its first word ("ERROR", "WARNING",
 * "INFO", "DEBUG"); a line with none of these is MELVO_LOG_INFO. */
enum melvo_log_level {
    MELVO_LOG_DEBUG = 0,
    MELVO_LOG_INFO = 1,
    MELVO_LOG_WARNING = 2,
    MELVO_LOG_ERROR = 3
};

/* Receives one line at a time, without its newline. The line is valid only
 * during the call. A sink is called from whichever thread made the library
 * call that printed; it must not call back into the library. */
typedef void (*melvo_log_sink)(enum melvo_log_level level, const char *line, void *context);

/* Registers sink (with context, passed back on each call); a null sink puts
 * the default back: each line on standard output with its newline. Lines
 * longer than MELVO_LOG_LINE_MAX - 1 bytes reach a sink cut to that length. */
void melvo_log_set_sink(melvo_log_sink sink, void *context);

#define MELVO_LOG_LINE_MAX 1024

#ifdef __cplusplus
}
#endif

#endif /* MELVO_LOG_H */
