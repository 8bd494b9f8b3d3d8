/*
 * The recording side of `melvo-sim record`: the trace being written, the
 * relay between the MCU's real serial port and the pseudo-terminal the
 * program gets, and the pass-through of spidev and i2c-dev nodes to the real
 * devices. One recording per process.
 */
#ifndef MELVO_VRELAY_H
#define MELVO_VRELAY_H

#include "vtrace.h"

#include <string>

/* Starts the trace on the descriptor fd (taken over): writes the header
 * line; event times count from here. */
bool vrelay_trace_open(int fd, const vtrace::header &h);
/* Writes the end line and closes the trace; false (errno set) when any line
 * could not be written. */
bool vrelay_trace_close(int status);

/* Opens the MCU's real port (raw, 115200 baud, locked); false with one line
 * on stderr. The trace names it `path`. */
bool vrelay_tty_open(const std::string &path);
/* Starts relaying between it and a fresh pseudo-terminal, whose slave path
 * is given back; false with one line on stderr. */
bool vrelay_start(std::string &slave_path);
/* Relays what is still on the way, then stops. */
void vrelay_stop(void);

/* Declares path in this process's device layer as a node whose ioctls go to
 * the real device open on fd, each one recorded. */
int vrelay_declare_node(const std::string &path, int fd);

#endif /* MELVO_VRELAY_H */
