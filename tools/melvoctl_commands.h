/*
 * melvoctl's commands, in one table: each row names a command or one of its
 * subcommands, and from the table come the dispatch, melvoctl --help's list,
 * each COMMAND --help, the list printed when no command is given, and the
 * words the bash completion offers (melvoctl --complete). A new command is
 * one row here (and one per subcommand) and its handler.
 */
#ifndef MELVOCTL_COMMANDS_H
#define MELVOCTL_COMMANDS_H

#include "melvoctl_common.h"

/* The link options, as bits of melvoctl_command::links. */
constexpr unsigned MELVOCTL_LINK_USB = 1;
constexpr unsigned MELVOCTL_LINK_SPI = 2;
constexpr unsigned MELVOCTL_LINK_VIRTUAL = 4;
constexpr unsigned MELVOCTL_LINK_ANY = MELVOCTL_LINK_USB | MELVOCTL_LINK_SPI | MELVOCTL_LINK_VIRTUAL;

struct melvoctl_command {
    /* The command's words: "info", "reg read". */
    const char *words;
    /* On a command's own row: runs it (argv[0] is the command word). */
    int (*run)(melvoctl_link &link, int argc, char **argv);
    /* What follows the words in melvoctl --help's list (continuation lines
     * after '\n'), and the summary beside it (lines apart by '\n'); null
     * usage: not listed there. */
    const char *usage;
    const char *summary;
    /* The text of `melvoctl WORDS --help`; null: the command answers
     * --help itself. */
    const char *help;
    /* The options of these words, for the completion, apart by spaces:
     * "--csv" alone, "--freq=N" takes a number, "--radio=0|1" one of the
     * values, "--trace=@file" (also @dir, @tty, @spi, @i2c) a path. */
    const char *options;
    /* On a command's own row: the link options (--usb, --spi, --virtual)
     * that mean something to it, before or after the command word; those
     * in `passed` too reach the command, which refuses them with its own
     * line; any other is refused as having no meaning, for `why`. */
    unsigned links;
    unsigned passed;
    const char *why;
};

/* The rows; `count` gets their number. */
const melvoctl_command *melvoctl_commands(size_t *count);

/* The command whose own row is `word`; null if none. */
const melvoctl_command *melvoctl_command_named(const char *word);

/* melvoctl --help's text, on `out`. */
void melvoctl_print_usage(FILE *out);

/* "info, reg, ... or detect": the commands, for the line when none is given. */
std::string melvoctl_command_list();

/* The usage of the command words argv[0..] name, longest first; null if the
 * arguments hold no --help or the command answers it itself. */
const char *melvoctl_command_help(int argc, char **argv);

/* melvoctl --complete WORD...: prints, one a line, what may follow the
 * words (the words before the one being completed): the subcommands and
 * options, or the values of the option the last word is (a list, or
 * "@file", "@dir", "@tty", "@spi", "@i2c", "@none"). Returns 0. */
int melvoctl_complete(int argc, char **argv);

#endif /* MELVOCTL_COMMANDS_H */
