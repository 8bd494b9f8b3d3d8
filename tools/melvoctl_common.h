/*
 * What melvoctl's commands share, so that each command, in its own file,
 * behaves as the others:
 *
 * - results go to melvoctl_out, the standard output melvoctl was started
 *   with; standard output itself leads to standard error, where the
 *   library's own lines ("ERROR: ...", "INFO: ...") belong, and --quiet keeps
 *   only the library's ERROR and WARNING lines there;
 * - one error convention: a function returns the exit status, 0 when all
 *   went well; a usage error prints one line "melvoctl: ..." that names what
 *   is wrong and the offending text, then "Try 'melvoctl --help'.", and
 *   gives 2 (melvoctl_usage_error); a failure prints one line of melvoctl's
 *   own (melvoctl_note) after the library's and gives 1;
 * - numbers are decimal, or hexadecimal after 0x; a leading zero is decimal
 *   (melvoctl_parse_number, melvoctl_parse_signed: number_text.h);
 * - a command that needs the board parses all its arguments first, then
 *   calls melvoctl_open (melvoctl_find_board for a road of its own) and
 *   ends with melvoctl_close. Without --usb or --spi the board is the one
 *   of `melvo-sim run` when started under it, with --virtual one of
 *   melvo-sim started for the command (melvoctl runs itself again under
 *   `melvo-sim run`), else the board's usual port; a port that is absent is
 *   a failure, never a quiet switch to a made-up board;
 * - standard output and every file written are checked: a result that did
 *   not reach its file is a failure ("melvoctl: write error: ...", exit 1),
 *   and a file is written beside its name and renamed only when complete
 *   (melvoctl_file_open, melvoctl_file_close).
 *
 * The shared pieces are defined in melvoctl_common.cpp (what needs no board)
 * and melvoctl_board.cpp (finding the board, opening and closing the link);
 * the commands are rows of the table in melvoctl_commands.cpp.
 */
#ifndef MELVOCTL_COMMON_H
#define MELVOCTL_COMMON_H

#include <cstdio>
#include <string>
#include <vector>

constexpr int MELVOCTL_EXIT_FAILURE = 1;
constexpr int MELVOCTL_EXIT_USAGE = 2;

/* Where results go. */
extern FILE *melvoctl_out;

/* Prints the usage error and the hint on stderr; returns MELVOCTL_EXIT_USAGE. */
int melvoctl_usage_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* A note of melvoctl's own: "melvoctl: " and the text on stderr, after the
 * library's lines (standard output is flushed first). */
void melvoctl_note(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Reads text as a number from 0 to max; false if it is not one. */
bool melvoctl_parse_number(const char *text, unsigned long max, unsigned long *out);
/* Reads text, with a leading '-' for a negative one, as a number from min
 * to max; false if it is not one. */
bool melvoctl_parse_signed(const char *text, long min, long max, long *out);

/* Writes text as a JSON string, quoted and escaped; null as null. */
void melvoctl_json_string(FILE *out, const char *text);

/* The link that --usb or --spi chose; path null: none given. */
struct melvoctl_link {
    int com_type;
    const char *path;
};

/* True when --virtual asked for a virtual board. */
extern bool melvoctl_virtual;

/* Keeps melvoctl's command line, for --virtual to run it again. */
void melvoctl_remember_command_line(int argc, char **argv);

/* Where a command's board is when no link option named one (link.path
 * null): the node of `melvo-sim run` on link.com_type's road; under
 * --virtual a board of melvo-sim, for which melvoctl runs itself again
 * under `melvo-sim run` with `sim_options` (it does not return then, and
 * the command finds the board in the run); else the board's usual node on
 * that road. `ways` names the options the command takes for its board, for
 * the line printed when the usual node is absent ("--usb PATH, --spi PATH
 * or --virtual"). 0 with link.path set, or -1 after one line. */
int melvoctl_find_board(melvoctl_link &link, const char *ways, const std::vector<std::string> &sim_options = {});

/* Under --virtual: runs melvoctl again under `melvo-sim run` with
 * `sim_options` (no return), or returns 0 when already in that run, or -1
 * after one line when melvo-sim is not there. */
int melvoctl_enter_virtual(const std::vector<std::string> &sim_options);
/* True in the run --virtual started: the board is melvo-sim's, for this
 * command only. */
bool melvoctl_on_virtual_board();
/* The note that names that board: "--virtual: using the virtual board of
 * melvo-sim run (NODE), for this command only". */
void melvoctl_virtual_note(const char *node);

/* Opens the concentrator link (finding the board first if no path was
 * given): 0, or -1 after the library's lines and one line of melvoctl's own. */
int melvoctl_open(melvoctl_link &link);
/* Closes the link: returns status, or MELVOCTL_EXIT_FAILURE if the close failed. */
int melvoctl_close(int status);

/* True under melvo-sim (run, replay or record): its board answers every
 * node it declares, so a command starts none. */
bool melvoctl_under_run();
/* What the board under melvo-sim is, for the notes: "the board of melvo-sim
 * run", "the board of melvo-sim replay's trace" or "the real board,
 * recorded by melvo-sim record". */
const char *melvoctl_sim_board();
/* The node melvo-sim names in `variable` (MELVO_SIM_TTY, _SPI, _I2C: under
 * replay, the trace's), or `usual` when it names none. */
const char *melvoctl_sim_node(const char *variable, const char *usual);

/* Standard output as melvoctl was started with it, written through a stream
 * that keeps the first write error (melvoctl_out). */
void melvoctl_output_open(int fd);
/* Flushes the results; status, or MELVOCTL_EXIT_FAILURE after "melvoctl:
 * write error: ..." when they did not all reach standard output. */
int melvoctl_output_close(int status);

/* A file written under the user's name only once complete: the stream
 * writes a new file beside `path`; null after one line naming the file and
 * the reason. */
FILE *melvoctl_file_open(const char *path);
/* Checks that everything written reached the file and renames it to its
 * name: 0, or -1 after one line (the file beside is removed, the name left
 * as it was). */
int melvoctl_file_close(FILE *f);
/* Drops the file being written (after a failure elsewhere). */
void melvoctl_file_abandon(FILE *f);
/* True when `path` could be written, checked before a long operation by
 * making and removing a file beside it; false after one line. */
bool melvoctl_file_check(const char *path);

#endif /* MELVOCTL_COMMON_H */
