/*
 * Control of a running board from outside (melvo-sim ctl): the knobs that
 * set and clear the board's faults and values while programs run, and their
 * server on a Unix stream socket private to the user.
 *
 * The protocol is one command a line, its words apart by blanks:
 *   set KNOB [ARG...]      set a fault or a value
 *   clear KNOB [ARG...]    back to the state the board started in (the ARGs
 *                          name which register, radio or address)
 *   show                   the state of every knob, one line each
 * Each command is answered by one line, "ok" or "error: WHY"; the state
 * lines of show come before its "ok", with any control byte written \xHH.
 * A line that holds a control byte (a tab aside) is refused. A peer of
 * another user is answered "error: ..." and hung up on.
 *
 * The knobs act on the board held in this process and on the models plugged
 * into it (vboard.h, volvex.h, vdrenn.h, vkesto.h, vi2c.h).
 */
#ifndef MELVO_VCTL_H
#define MELVO_VCTL_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/* What the board was started with. */
struct vctl_board {
    uint8_t drenn_mux = 0;          /* mux target of the command radio, 0: none */
    std::string i2c_path;           /* the bus with the DAC, empty: none */
    std::string version;            /* firmware version at start */
    int16_t temperature_centi = 0;  /* temperature at start */
    /* Called with the new pty's path when a hung-up MCU is plugged in again. */
    std::function<void(const std::string &pty)> on_replug;
};

/* How many ARGs `set NAME` takes, or -1 when there is no knob NAME. */
int vctl_knob_args(const std::string &name);
/* Checks a command line without running it: "" when well formed, else why
 * not, naming the offending text. */
std::string vctl_check(const std::string &line);
/* "" when text holds no control byte (in a command line, tabs and a last
 * CR are blanks), else which byte and where. */
std::string vctl_control_byte(const std::string &text, bool line);
/* text with each control byte written \xHH. */
std::string vctl_printable(const std::string &text);
/* Runs one command line; the answer lines, the last one "ok" or "error: ...". */
std::vector<std::string> vctl_run(const std::string &line);
/* Takes what the board was started with and forgets what was set before. */
void vctl_reset(const vctl_board &board);

/* Serves the protocol on a socket at path (mode 0600; its directory must be
 * the user's own and writable by nobody else, reached through no symlink of
 * another user than root). A socket nobody listens on is taken over, a live
 * one refused. 0, or -1 with one line on stderr. */
int vctl_serve(const std::string &path);
void vctl_serve_stop();
/* Sends all of text on a connected socket of the control (a client's
 * side: the server never waits on a peer); false when the peer went away. */
bool vctl_send_all(int fd, const std::string &text);

/* The knobs and their arguments, for the help text. */
const char *vctl_knobs_help();

#endif /* MELVO_VCTL_H */
