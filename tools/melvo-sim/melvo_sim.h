/*
 * What the commands of melvo-sim share (sim_program.cpp): usage errors,
 * numbers, and a program run against a board held in this process (its nodes
 * served on a Unix socket, the preload library in the program, the stop
 * signals passed on); and the commands themselves, which main calls.
 */
#ifndef MELVO_SIM_H
#define MELVO_SIM_H

#include <csignal>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

constexpr int kSimExitFailure = 1;
constexpr int kSimExitUsage = 2;

/* One line naming what is wrong, one line pointing at the help; returns 2. */
int melvo_sim_usage_error(const std::string &what);
/* Decimal, or hexadecimal after 0x; a leading zero is still decimal. */
bool melvo_sim_parse_number(const char *text, unsigned long max, unsigned long &out);

/* Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (before the
 * board's threads start, so that they inherit the mask) into `set`. */
void sim_block_stop_signals(sigset_t &set);

/* A fresh directory melvo-sim.XXXXXX of the user's alone in the temporary
 * directory ($TMPDIR, else /tmp), marked as this live process's (a lock
 * held on it, a file `lock` in it) and removed, with the sockets it holds,
 * on any signal that ends the process and can be caught. False with errno
 * set. */
bool sim_temp_dir_make(std::string &dir);
/* Removes it with what it holds; dir is left empty. */
void sim_temp_dir_remove(std::string &dir);
/* Removes the user's directories that a dead melvo-sim left in the
 * temporary directory (killed outright, or crashed). */
void sim_remove_dead_temp_dirs();

/* A program attached to this process's board. */
struct sim_program {
    sigset_t stop;  /* the stop signals and SIGCHLD, blocked here */
    sigset_t given; /* the mask melvo-sim was given, the program's */
    std::string dir, socket_path;
    pid_t pid = -1;
};

/* Blocks the stop signals (before any thread of the board starts, so that
 * only the calling thread takes them). */
void sim_program_block_signals(sim_program &p);
/* Serves the declared nodes and redirects on a fresh socket; false with one
 * line on stderr. */
bool sim_program_serve(sim_program &p);
/* Starts argv[0] with the preload library and the socket in its
 * environment; `env` adds NAME=VALUE pairs. False with one line on stderr. */
bool sim_program_start(sim_program &p, char **argv, const std::vector<std::string> &env = {});
/* Waits for the program, passing on the stop signals; `tick`, if given, runs
 * about every 100 ms meanwhile. Returns the wait status. */
int sim_program_wait(sim_program &p, const std::function<void()> &tick = {});
/* Stops serving and removes the socket's directory. */
void sim_program_end(sim_program &p);
/* The exit status that stands for a wait status (128 + N for signal N). */
int sim_exit_status(int wait_status);

/* The processes below this one, from /proc (with this process a subreaper,
 * every one the program started that outlived its parent is a child here);
 * a signal to each; reaps what has ended, true when none is left; waits for
 * them all, `tick` running about every 50 ms meanwhile. */
std::vector<pid_t> sim_descendants();
void sim_signal_descendants(int sig);
bool sim_reap_descendants();
void sim_end_descendants(const std::function<void()> &tick);

int melvo_sim_record(int argc, char **argv);
int melvo_sim_ctl(int argc, char **argv);

/* The board's control socket under serve and run (melvo_sim_ctl.cpp). */
struct vctl_board;
struct sim_ctl {
    std::string dir, path;
};
/* Reads a start option named after a knob (--mcu-late MS) at argv[i] into
 * knobs as its set command, moving i past its arguments; false when
 * argv[i] is no such option, error set when it is one written wrong. */
bool sim_ctl_option(int argc, char **argv, int &i, std::vector<std::string> &knobs, std::string &error);
/* Sets the knobs given at start, then serves the control at path or, when
 * path is empty, at dir/ctl (a fresh private directory when dir is empty
 * too). False with one line on stderr. */
bool sim_ctl_start(sim_ctl &c, const std::string &path, const std::string &dir, const vctl_board &board,
                   const std::vector<std::string> &knobs);
void sim_ctl_end(sim_ctl &c);
int melvo_sim_replay(int argc, char **argv);
int melvo_sim_decode(int argc, char **argv);

#endif /* MELVO_SIM_H */
