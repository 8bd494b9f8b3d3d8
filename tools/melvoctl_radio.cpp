// melvoctl radio and melvoctl drenn: set up an olvex radio, read and write
// its fields, and send commands to a drenn, over the concentrator link.
//
// Without a link the board is melvo-sim's, or with --virtual a board of
// melvo-sim started for the command, with its register radios at mux
// targets 1 and 2 (radio) or its command radio at the chosen mux target
// (drenn), or else the board's usual node.
#include "melvoctl_common.h"
#include "melvoctl_radio.h"

#include "drenn_com.h"
#include "melvo_com.h"
#include "melvo_olvex.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Carries out the radio and drenn commands in fixed stages: the arguments are parsed completely
// into a plain struct, a board is looked for if no link was given, the link is opened, one run
// function does its work, and the link is closed. Since parsing comes first, a usage error ends
// the command before a board is started or a link opened. The parse functions return 0 to go on
// and otherwise the exit status to hand back, while the run functions assume values already in
// range and cast them to the narrow types of the radio calls.
constexpr int kExitFailure = 1;

// The text goes in as an argument of "%s" and never as the format itself, because it quotes what
// the user typed and may contain a percent sign.
int usage_error(const std::string &what)
{
    return melvoctl_usage_error("%s", what.c_str());
}

// max is inclusive: callers pass 1 for "0 or 1" and 0xFF for a byte.
bool parse_number(const char *text, unsigned long max, unsigned long &out)
{
    return melvoctl_parse_number(text, max, &out);
}

// The defaults suit the radio command, which accepts SPI only; melvoctl_drenn replaces the type
// together with the path when a link was given.
struct link_choice {
    int com_type = CNX_COM_SPI;
    const char *path = nullptr; /* null: the virtual board */
};

/* Opens the link chosen (on the board just started, if none was given) and
 * runs a command on it, as melvoctl's other commands do. */
template <typename Run>
int on_link(const link_choice &link, Run run)
{
    melvoctl_link chosen{link.com_type, link.path};
    if (melvoctl_open(chosen) != 0)
        return kExitFailure;
    // run is called only once the link is open, and its exit status passes through melvoctl_close,
    // whose result becomes that of the command. A run function should therefore return its status
    // and not exit by itself, or the close would be skipped.
    return melvoctl_close(run());
}

/* The board when no link was given: melvo-sim's (with --virtual one
 * started for the command, its register radios at mux targets 1 and 2, or
 * its command radio where --mux puts it) or the usual node of the
 * command's road. */
int find_board(link_choice &link, bool drenn, uint8_t mux)
{
    // The type set here is only a starting point; type and path are both copied back from chosen
    // once the search has succeeded.
    melvoctl_link chosen{drenn ? CNX_COM_USB : CNX_COM_SPI, nullptr};
    std::vector<std::string> sim_options;
    // Only the drenn command passes options for the simulator, so that its command radio sits at
    // the target the command is about to address. For the radio command mux is not used.
    if (drenn)
        sim_options = {"--drenn", std::to_string(mux)};
    if (melvoctl_find_board(chosen, drenn ? "--usb PATH, --spi PATH or --virtual" : "--spi PATH or --virtual",
                            sim_options) != 0)
        return -1;
    // These notes go to stderr, which keeps them apart from the command's result.
    if (melvoctl_on_virtual_board() && drenn)
        fprintf(stderr, "melvoctl: the virtual board's command radio is at mux target %u\n", static_cast<unsigned>(mux));
    else if (melvoctl_on_virtual_board())
        fprintf(stderr, "melvoctl: the virtual board's register radios are at mux targets 1 and 2\n");
    link.com_type = chosen.com_type;
    link.path = chosen.path;
    return 0;
}

/* Reads "--name VALUE" into out; 0, or the usage error's status when the value is bad. */
int option_value(const std::vector<std::string> &args, size_t &i, const std::string &cmd, unsigned long max,
                 const char *what, unsigned long &out, bool &seen)
{
    // On entry i is at the option's name; on success it is left at the value, so the caller's loop
    // increment moves on to the next argument. On an error i and seen stay as they were.
    const std::string opt = args[i];
    if (seen)
        return usage_error(cmd + ": " + opt + " given twice");
    if (i + 1 >= args.size())
        return usage_error(cmd + ": " + opt + " needs " + what);
    // Only the upper limit is checked here; an option with a lower limit above 0 must test that
    // itself, as --type does.
    if (!parse_number(args[i + 1].c_str(), max, out))
        return usage_error(cmd + ": " + opt + " takes " + what + ", not '" + args[i + 1] + "'");
    seen = true;
    i++;
    return 0;
}

/* ---------------------------------------------------------------- radio */

struct setup_args {
    // The numbers stay unsigned long because that is what the parser fills in; run_setup narrows
    // them. The has_ flags tell an option given as 0 from one not given at all, and also catch
    // repeats.
    unsigned long radio = 0, type = 0, freq = 0, clkout = 0;
    bool has_radio = false, has_type = false, has_freq = false, has_clkout = false, disable = false;
};

// Options may come in any order, so the checks that involve several of them wait until the loop is
// done.
int parse_setup(const std::vector<std::string> &args, setup_args &s)
{
    const std::string cmd = "radio setup";
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        unsigned long v = 0;
        if (a == "--radio") {
            if (int status = option_value(args, i, cmd, 1, "a radio, 0 or 1", s.radio, s.has_radio))
                return status;
        } else if (a == "--type") {
            if (int status = option_value(args, i, cmd, 2, "a radio type, 1 or 2", v, s.has_type))
                return status;
            // A value of 0 passes the upper limit of 2 and is refused here. args[i] is already the
            // value at this point, as option_value has moved i.
            if (v < 1)
                return usage_error(cmd + ": --type takes a radio type, 1 or 2, not '" + args[i] + "'");
            s.type = v;
        } else if (a == "--freq") {
            if (int status = option_value(args, i, cmd, 0xFFFFFFFFUL, "a frequency in Hz up to 4294967295", s.freq,
                                          s.has_freq))
                return status;
        } else if (a == "--clkout") {
            if (int status = option_value(args, i, cmd, 1, "a radio, 0 or 1", s.clkout, s.has_clkout))
                return status;
        } else if (a == "--disable") {
            if (s.disable)
                return usage_error(cmd + ": --disable given twice");
            s.disable = true;
        } else {
            return usage_error(cmd + ": unexpected argument '" + a + "'");
        }
    }
    // Names only the first missing option, in this order. --clkout may be left out and then means
    // radio 0; --freq is required even together with --disable.
    const char *missing = !s.has_radio ? "--radio" : !s.has_type ? "--type" : !s.has_freq ? "--freq" : nullptr;
    if (missing != nullptr)
        return usage_error(cmd + ": give " + missing);
    /* The frequency word's integer part is one byte of 2 MHz (type 1) or
     * 4 MHz (type 2) steps: above that the radio would get the low 8 bits
     * and sit on another frequency. */
    const unsigned long highest = s.type == 1 ? 511999999UL : 1023999999UL;
    // A byte gives 256 steps, so 2 MHz steps end just below 512 MHz and 4 MHz steps just below
    // 1024 MHz: 600000000 is refused for type 1 and accepted for type 2. The limit depends on the
    // type, so this has to follow the check for missing options.
    if (s.freq > highest) {
        return usage_error(cmd + ": --freq " + std::to_string(s.freq) + " does not fit a type " +
                           std::to_string(s.type) + " radio (0 to " + std::to_string(highest) + " Hz)");
    }
    return 0;
}

// Expects arguments that parse_setup has accepted: radio and clkout are 0 or 1, type is 1 or 2,
// and the frequency fits 32 bits, so the casts lose nothing.
int run_setup(const setup_args &s)
{
    const int rc = olvex_setup(static_cast<uint8_t>(s.radio), static_cast<uint8_t>(s.clkout), !s.disable,
                               static_cast<int>(s.type), static_cast<uint32_t>(s.freq));
    if (rc != 0) {
        fprintf(stderr, "melvoctl: radio %lu: the PLL did not lock within %d attempts\n", s.radio,
                OLVEX_LOCK_ATTEMPTS);
        return kExitFailure;
    }
    if (s.disable)
        fprintf(melvoctl_out, "radio %lu: set up, type %lu, disabled\n", s.radio, s.type);
    else
        fprintf(melvoctl_out, "radio %lu: set up, type %lu, %lu Hz, PLL locked\n", s.radio, s.type, s.freq);
    return 0;
}

// value has a meaning only when write is set; a read leaves it at 0.
struct field_args {
    bool write = false;
    unsigned long field = 0, value = 0, radio = 0;
};

// The first argument picks the direction. Numbers are collected first and judged after the loop,
// so --radio may stand before, between or after them.
int parse_field(const std::vector<std::string> &args, field_args &f)
{
    if (args.empty() || (args[0] != "read" && args[0] != "write"))
        return usage_error("radio field: say read or write" + (args.empty() ? std::string() : ", not '" + args[0] + "'"));
    f.write = args[0] == "write";
    const std::string cmd = "radio field " + args[0];
    std::vector<std::string> positional;
    bool has_radio = false;
    for (size_t i = 1; i < args.size(); i++) {
        if (args[i] == "--radio") {
            if (int status = option_value(args, i, cmd, 1, "a radio, 0 or 1", f.radio, has_radio))
                return status;
        } else if (args[i].rfind("--", 0) == 0) {
            // Only a leading double dash marks an option. Something like -1 counts as a number's
            // place and is left to the number parser.
            return usage_error(cmd + ": unexpected argument '" + args[i] + "'");
        } else {
            positional.push_back(args[i]);
        }
    }
    const size_t want = f.write ? 2 : 1;
    if (positional.size() < want)
        return usage_error(cmd + (f.write ? ": give FIELD and VALUE" : ": give FIELD"));
    if (positional.size() > want)
        return usage_error(cmd + ": unexpected argument '" + positional[want] + "'");
    // The range check must come before the lookup of the field's width below, which uses the
    // number as an index into olvex_regs.
    if (!parse_number(positional[0].c_str(), OLVEX_FIELD_COUNT - 1, f.field))
        return usage_error(cmd + ": FIELD is a field number from 0 to 50, not '" + positional[0] + "'");
    /* A value wider than the field would spill into its neighbours' bits
     * or be cut: refused before anything reaches the radio. */
    const unsigned long widest = (1UL << olvex_regs[f.field].width) - 1;
    if (f.write && !parse_number(positional[1].c_str(), widest, f.value)) {
        return usage_error(cmd + ": VALUE of field " + std::to_string(f.field) + " (" +
                           std::to_string(olvex_regs[f.field].width) + " bit" + (widest == 1 ? "" : "s") +
                           ") is a number from 0 to " + std::to_string(widest) + ", not '" + positional[1] + "'");
    }
    return 0;
}

int run_field(const field_args &f)
{
    const auto field = static_cast<uint8_t>(f.field);
    const auto radio = static_cast<uint8_t>(f.radio);
    if (f.write) {
        if (olvex_reg_w(field, static_cast<uint8_t>(f.value), radio) != 0) {
            fprintf(stderr, "melvoctl: writing field %lu of radio %lu failed\n", f.field, f.radio);
            return kExitFailure;
        }
        fprintf(melvoctl_out, "radio %lu field %lu: wrote %lu (0x%02lX)\n", f.radio, f.field, f.value, f.value);
        return 0;
    }
    // v is printed only after a successful read, so the 0 set here is never reported as a field's
    // content.
    uint8_t v = 0;
    if (olvex_reg_r(field, &v, radio) != 0) {
        fprintf(stderr, "melvoctl: reading field %lu of radio %lu failed\n", f.field, f.radio);
        return kExitFailure;
    }
    fprintf(melvoctl_out, "radio %lu field %lu: %u (0x%02X)\n", f.radio, f.field, static_cast<unsigned>(v), static_cast<unsigned>(v));
    return 0;
}

/* ---------------------------------------------------------------- drenn */

struct cmd_args {
    // Without --mux the command goes to target 1, and a simulator started for the command is told
    // the same target.
    unsigned long op = 0, mux = 1;
    bool read = false;
    std::vector<uint8_t> data;
};

// The first bare number is the opcode and those after it are parameter bytes, in the order given;
// the options may stand anywhere among them.
int parse_cmd(const std::vector<std::string> &args, cmd_args &c)
{
    if (args.empty() || args[0] != "cmd")
        return usage_error("drenn: say cmd" + (args.empty() ? std::string() : ", not '" + args[0] + "'"));
    const std::string cmd = "drenn cmd";
    bool has_mux = false, has_op = false;
    for (size_t i = 1; i < args.size(); i++) {
        const std::string &a = args[i];
        if (a == "--mux") {
            if (int status = option_value(args, i, cmd, 0xFF, "a mux target from 0 to 255", c.mux, has_mux))
                return status;
        } else if (a == "--read") {
            if (c.read)
                return usage_error(cmd + ": --read given twice");
            c.read = true;
        } else if (a.rfind("--", 0) == 0) {
            return usage_error(cmd + ": unexpected argument '" + a + "'");
        } else if (!has_op) {
            if (!parse_number(a.c_str(), 0xFF, c.op))
                return usage_error(cmd + ": OPCODE is a byte from 0 to 0xFF, not '" + a + "'");
            has_op = true;
        } else {
            unsigned long b = 0;
            if (!parse_number(a.c_str(), 0xFF, b))
                return usage_error(cmd + ": '" + a + "' is not a byte from 0 to 0xFF");
            c.data.push_back(static_cast<uint8_t>(b));
        }
    }
    if (!has_op)
        return usage_error(cmd + ": give OPCODE");
    /* The command's size travels in 16 bits. */
    if (c.data.size() > 0xFFFF)
        return usage_error(cmd + ": " + std::to_string(c.data.size()) + " parameter bytes do not fit a command (at most 65535)");
    return 0;
}

int run_cmd(const cmd_args &c)
{
    // A copy is needed because c is const and a read takes its answer from this same buffer.
    std::vector<uint8_t> data = c.data;
    data.push_back(0); /* keeps data() valid for a command without parameters */
    // Taken from c.data and not from the padded copy, so the added byte is never counted. The
    // limit of 65535 in parse_cmd keeps this cast exact.
    const auto size = static_cast<uint16_t>(c.data.size());
    const auto mux = static_cast<uint8_t>(c.mux);
    const auto op = static_cast<uint8_t>(c.op);
    // The link is not passed in but asked of the cnx_com functions, so this must run inside
    // on_link. For a read, the number of parameter bytes also sets the length of the answer: an
    // opcode followed by three bytes prints three.
    const int rc = c.read ? drenn_com_r(cnx_com_type(), cnx_com_target(), mux, op, data.data(), size)
                          : drenn_com_w(cnx_com_type(), cnx_com_target(), mux, op, data.data(), size);
    if (rc != 0) {
        fprintf(stderr, "melvoctl: drenn command 0x%02lX failed\n", c.op);
        return kExitFailure;
    }
    if (!c.read) {
        fprintf(melvoctl_out, "drenn: sent 0x%02lX with %zu parameter byte%s\n", c.op, c.data.size(), c.data.size() == 1 ? "" : "s");
        return 0;
    }
    fprintf(melvoctl_out, "drenn: 0x%02lX answered", c.op);
    for (size_t i = 0; i < c.data.size(); i++)
        fprintf(melvoctl_out, " %02X", data[i]);
    fprintf(melvoctl_out, "\n");
    return 0;
}

} // namespace

int melvoctl_radio(melvoctl_link &given, int argc, char **argv)
{
    // Skips the command's own name in argv[0], so argc must be at least 1.
    std::vector<std::string> args(argv + 1, argv + argc);
    link_choice link;
    if (given.path != nullptr) {
        if (given.com_type != CNX_COM_SPI)
            return usage_error(std::string("radio: the register radios are reached over SPI only, not '--usb ") +
                               given.path + "'");
        link.path = given.path;
    }
    const std::string verb = args.empty() ? "" : args[0];
    // The test for an empty list keeps begin() + 1 from passing the end when no verb was given;
    // the empty verb then leads to the usage error below.
    std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    setup_args s;
    field_args f;
    if (verb == "setup") {
        if (int status = parse_setup(rest, s))
            return status;
    } else if (verb == "field") {
        if (int status = parse_field(rest, f))
            return status;
    } else {
        return usage_error("radio: say setup or field" + (verb.empty() ? std::string() : ", not '" + verb + "'"));
    }

    // Reached only with valid arguments, and only searches when no path was given; a given path is
    // used without looking for a board.
    if (link.path == nullptr && find_board(link, false, 0) != 0)
        return kExitFailure;
    // The verb can only be setup or field here, and just the matching one of s and f has been
    // filled.
    return on_link(link, [&] { return verb == "setup" ? run_setup(s) : run_field(f); });
}

int melvoctl_drenn(melvoctl_link &given, int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    link_choice link;
    if (given.path != nullptr) {
        link.com_type = given.com_type;
        link.path = given.path;
    }
    cmd_args c;
    // Has to come before the search for a board, because --mux decides where the simulator places
    // its command radio.
    if (int status = parse_cmd(args, c))
        return status;

    if (link.path == nullptr && find_board(link, true, static_cast<uint8_t>(c.mux)) != 0)
        return kExitFailure;
    return on_link(link, [&] { return run_cmd(c); });
}
