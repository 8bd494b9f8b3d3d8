/*
 * melvoctl: the first thing to run on a board. Opens the concentrator link,
 * shows what the MCU says about itself, reads and writes registers, and
 * replays downlink traces through the queue. Without --usb or --spi it runs
 * against the board of `melvo-sim run` when started under it, against a
 * virtual board of melvo-sim that lasts for the one command when --virtual
 * asks for it, else against the board's usual port.
 *
 * The commands come from one table (melvoctl_commands.cpp); this file reads
 * melvoctl's own options, the link options wherever they stand, and hands
 * the command its words. Results go to standard output; the library's own
 * lines, which it prints on standard output, are sent to standard error (see
 * melvoctl_common.h).
 */
#include "melvoctl_commands.h"
#include "melvoctl_common.h"

#include "dlsched.h"
#include "melvo_com.h"
#include "melvo_log.h"
#include "melvo_version.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

/* ---------------------------------------------------------------- output */

bool quiet = false;

/* The library's and the queue's lines, each as it comes, on standard error;
 * under --quiet only the ERROR and WARNING lines. */
void library_line(int level, const char *line)
{
    if (quiet && level < MELVO_LOG_WARNING)
        return;
    fprintf(stderr, "%s\n", line);
}

void melvo_line(melvo_log_level level, const char *line, void *)
{
    library_line(level, line);
}

void queue_line(int level, const char *line, void *)
{
    library_line(level, line);
}

/* Results on the standard output melvoctl was started with, through a
 * stream that keeps the first write error; the lines of the library and of
 * the queue reach standard error through their sinks. */
void split_output()
{
    melvoctl_output_open(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    melvo_log_set_sink(melvo_line, nullptr);
    jit_log_set_sink(queue_line, nullptr);
}

void set_quiet()
{
    quiet = true;
}

/* ---------------------------------------------------------------- link options */

/* Takes the link option at argv[i] (--usb PATH, --spi PATH or --virtual)
 * into `link`; `where` is "" before the command word, else "COMMAND: ".
 * -1 when taken (i at its last word), else the usage error's status. */
int take_link_option(int argc, char **argv, int &i, melvoctl_link &link, const std::string &where)
{
    std::string a = argv[i];
    bool virt = a == "--virtual";
    if (!virt && (i + 1 >= argc || argv[i + 1][0] == '\0'))
        return melvoctl_usage_error("%s%s needs a PATH", where.c_str(), argv[i]);
    if (link.path != nullptr || melvoctl_virtual) {
        if (where.empty())
            return melvoctl_usage_error("%s: give one --usb PATH, --spi PATH or --virtual, not two", argv[i]);
        return melvoctl_usage_error("%sgive one --usb PATH, --spi PATH or --virtual, not also '%s%s%s'",
                                    where.c_str(), argv[i], virt ? "" : " ", virt ? "" : argv[i + 1]);
    }
    if (virt) {
        melvoctl_virtual = true;
        return -1;
    }
    link.com_type = a == "--usb" ? CNX_COM_USB : CNX_COM_SPI;
    link.path = argv[++i];
    return -1;
}

bool is_link_option(const char *arg)
{
    return strcmp(arg, "--usb") == 0 || strcmp(arg, "--spi") == 0 || strcmp(arg, "--virtual") == 0;
}

unsigned link_bit(const melvoctl_link &link)
{
    if (melvoctl_virtual)
        return MELVOCTL_LINK_VIRTUAL;
    if (link.path == nullptr)
        return 0;
    return link.com_type == CNX_COM_USB ? MELVOCTL_LINK_USB : MELVOCTL_LINK_SPI;
}

/* The command's words with the link options after the command word taken
 * out, as every command takes them (up to a "--"); then the link given
 * must mean something to the command. -1 when good, else the status. */
int take_command_words(const melvoctl_command &cmd, int argc, char **argv, melvoctl_link &link,
                       std::vector<char *> &words)
{
    std::string where = std::string(cmd.words) + ": ";
    bool rest = false;
    for (int i = 0; i < argc; i++) {
        rest = rest || strcmp(argv[i], "--") == 0;
        if (i > 0 && !rest && is_link_option(argv[i])) {
            if (int status = take_link_option(argc, argv, i, link, where); status >= 0)
                return status;
            continue;
        }
        words.push_back(argv[i]);
    }
    words.push_back(nullptr);
    unsigned given = link_bit(link);
    if (given == 0 || (given & (cmd.links | cmd.passed)) != 0)
        return -1;
    const char *option = given == MELVOCTL_LINK_VIRTUAL ? "--virtual" : given == MELVOCTL_LINK_USB ? "--usb" : "--spi";
    return melvoctl_usage_error("%s: %s has no meaning here: %s", cmd.words, option, cmd.why);
}

int run_command(melvoctl_link &link, int argc, char **argv)
{
    const melvoctl_command *cmd = melvoctl_command_named(argv[0]);
    if (cmd == nullptr)
        return melvoctl_usage_error("unknown command '%s'", argv[0]);
    std::vector<char *> words;
    if (int status = take_command_words(*cmd, argc, argv, link, words); status >= 0)
        return status;
    int n = static_cast<int>(words.size()) - 1;
    if (const char *help = melvoctl_command_help(n, words.data())) {
        fputs(help, melvoctl_out);
        return 0;
    }
    return cmd->run(link, n, words.data());
}

/* Parses the options before the command word; -1 when they are good, else
 * the exit status (0 after --help or --version). */
int parse_main_options(int argc, char **argv, melvoctl_link &link, int &i)
{
    for (i = 1; i < argc && argv[i][0] == '-'; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            melvoctl_print_usage(melvoctl_out);
            return 0;
        }
        if (a == "--version") {
            /* The tool, and the library it runs with (a shared one may be newer). */
            fprintf(melvoctl_out, "melvoctl %s\nlibmelvo %s\n", MELVO_VERSION_TEXT, melvo_version());
            return 0;
        }
        if (a == "-q" || a == "--quiet") {
            set_quiet();
        } else if (is_link_option(argv[i])) {
            if (int status = take_link_option(argc, argv, i, link, ""); status >= 0)
                return status;
        } else {
            return melvoctl_usage_error("unknown option '%s'", argv[i]);
        }
    }
    if (i >= argc)
        return melvoctl_usage_error("no command given (%s)", melvoctl_command_list().c_str());
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    split_output();
    /* The completion's question, asked by tools/completion/melvoctl. */
    if (argc > 1 && strcmp(argv[1], "--complete") == 0)
        return melvoctl_output_close(melvoctl_complete(argc - 2, argv + 2));
    melvoctl_remember_command_line(argc, argv);
    melvoctl_link link{CNX_COM_USB, nullptr};
    int i = 1;
    int status = parse_main_options(argc, argv, link, i);
    if (status < 0)
        status = run_command(link, argc - i, argv + i);
    return melvoctl_output_close(status);
}
