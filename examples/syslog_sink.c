/*
 * Sends the library's lines to syslog, each with its level as syslog's
 * priority and its text without the level word, so the log does not tell
 * the level twice; then opens the concentrator link, reads one register and
 * closes.
 *
 *     syslog_sink [TTY]        (default /dev/ttyACM0)
 *
 * The lines are copied to standard error too (LOG_PERROR), where they can be
 * seen without a system log. Try it without a board:
 *
 *     melvo-sim run -- ./syslog_sink
 */
#include <stdint.h>
#include <stdio.h>
#include <syslog.h>

#include <melvo_com.h>
#include <melvo_log.h>

#define REGISTER 0x0020

static int priority_of(enum melvo_log_level level)
{
    switch (level) {
    case MELVO_LOG_ERROR:
        return LOG_ERR;
    case MELVO_LOG_WARNING:
        return LOG_WARNING;
    case MELVO_LOG_DEBUG:
        return LOG_DEBUG;
    case MELVO_LOG_INFO:
    default:
        return LOG_INFO;
    }
}

/* Called from the thread that made the library call; it must not call the
 * library back (melvo_log_text only reads the line). */
static void to_syslog(enum melvo_log_level level, const char *line, void *context)
{
    (void)context;
    syslog(priority_of(level), "%s", melvo_log_text(line));
}

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : "/dev/ttyACM0";
    uint8_t value = 0;

    openlog("syslog_sink", LOG_PERROR, LOG_DAEMON);
    melvo_log_set_sink(to_syslog, NULL);

    if (cnx_com_open(CNX_COM_USB, path) != 0) {
        fprintf(stderr, "syslog_sink: cannot open the concentrator link on %s\n", path);
        return 1;
    }
    int rc = cnx_com_r(0, REGISTER, &value);
    if (rc == 0)
        printf("syslog_sink: register 0x%04X reads %02X, the library's lines went to syslog\n", REGISTER, value);
    if (cnx_com_close() != 0)
        rc = -1;
    closelog();
    return rc == 0 ? 0 : 1;
}
