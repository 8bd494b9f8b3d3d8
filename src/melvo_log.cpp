/*
 * melvo_log: the library's lines, to standard output or to the caller's sink.
 */
#include "melvo_log_print.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

// Guards sink_fn and sink_context as a pair, so that no print sees one sink with another's
// context.
pthread_mutex_t sink_lock = PTHREAD_MUTEX_INITIALIZER;
melvo_log_sink sink_fn = nullptr;
void *sink_context = nullptr;

bool starts_with(const char *line, size_t len, const char *word)
{
    size_t n = strlen(word);
    return len >= n && memcmp(line, word, n) == 0;
}

const char *const level_words[] = {"ERROR", "WARNING", "INFO", "DEBUG"};

// A line without a known prefix counts as INFO.
enum melvo_log_level level_of(const char *line, size_t len)
{
    if (starts_with(line, len, "ERROR"))
        return MELVO_LOG_ERROR;
    if (starts_with(line, len, "WARNING"))
        return MELVO_LOG_WARNING;
    if (starts_with(line, len, "DEBUG"))
        return MELVO_LOG_DEBUG;
    return MELVO_LOG_INFO;
}

/* Hands text to the sink a line at a time, each without its newline; a last
 * piece without one is a line too (the library ends every line it prints). */
void deliver_lines(melvo_log_sink fn, void *context, char *text)
{
    char *line = text;
    while (*line != '\0') {
        char *end = strchr(line, '\n');
        size_t len = end ? (size_t)(end - line) : strlen(line);
        // The newline is overwritten for the call, then put back. "ERROR: a\nb" gives two calls,
        // "ERROR: a" as an error and "b" as INFO.
        char saved = line[len];
        line[len] = '\0';
        fn(level_of(line, len), line, context);
        line[len] = saved;
        line += len + (end ? 1 : 0);
    }
}

} // namespace

extern "C" void melvo_log_set_sink(melvo_log_sink sink, void *context)
{
    pthread_mutex_lock(&sink_lock);
    sink_fn = sink;
    // A print already under way may still call the previous sink after this returns, so its
    // context must stay valid until then.
    sink_context = sink ? context : nullptr;
    pthread_mutex_unlock(&sink_lock);
}

extern "C" const char *melvo_log_text(const char *line)
{
    size_t len = strlen(line);
    for (const char *word : level_words) {
        if (!starts_with(line, len, word))
            continue;
        // The result points into the caller's line, nothing is copied: "ERROR: wrong" yields
        // "wrong".
        const char *text = line + strlen(word);
        if (*text == ':')
            ++text;
        while (*text == ' ')
            ++text;
        return text;
    }
    return line;
}

extern "C" int melvo_printf(const char *format, ...)
{
    // The pair is copied and the lock released before the sink runs, so a sink may itself print or
    // change the sink without deadlock.
    pthread_mutex_lock(&sink_lock);
    melvo_log_sink fn = sink_fn;
    void *context = sink_context;
    pthread_mutex_unlock(&sink_lock);

    va_list args;
    va_start(args, format);
    int n;
    if (fn == nullptr) {
        n = vprintf(format, args);
    } else {
        char text[MELVO_LOG_LINE_MAX];
        // Longer text is cut to fit, yet n is the full length, as printf would return.
        n = vsnprintf(text, sizeof text, format, args);
        if (n >= 0)
            deliver_lines(fn, context, text);
    }
    va_end(args);
    return n;
}
