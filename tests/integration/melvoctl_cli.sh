#!/bin/sh
# melvoctl's command line as a user meets it: results on standard output,
# the library's lines on standard error, usage errors that say what is wrong,
# numbers read as written, and one board for both roads under melvo-sim run.
set -u
ctl=$1
sim=$2
. "$(dirname "$0")/cli_lib.sh"

# ---------------------------------------------------------------- usage errors
# ARGS|the line that names the error. Each gives that line and the hint on
# standard error, nothing on standard output, status 2, before any board.
while IFS='|' read -r args line; do
    # shellcheck disable=SC2086
    run_cmd "$ctl" $args
    want_status 2
    want_empty out
    want_text err "$line
Try 'melvoctl --help'."
done <<'EOF'
|melvoctl: no command given (info, detect, reg, jit, radio, drenn, kesto or dac)
frob|melvoctl: unknown command 'frob'
--frob info|melvoctl: unknown option '--frob'
--usb|melvoctl: --usb needs a PATH
--usb /dev/ttyACM0 --spi /dev/spidev0.0 info|melvoctl: --spi: give one --usb PATH, --spi PATH or --virtual, not two
--virtual --usb /dev/ttyACM0 info|melvoctl: --usb: give one --usb PATH, --spi PATH or --virtual, not two
--spi /dev/spidev0.0 --virtual info|melvoctl: --virtual: give one --usb PATH, --spi PATH or --virtual, not two
radio field write 13 9 --virtual|melvoctl: radio field write: unexpected argument '--virtual'
info extra|melvoctl: info: unexpected argument 'extra'
reg|melvoctl: reg: say read or write
reg peek 0x10|melvoctl: reg: 'peek' is neither read nor write
reg read|melvoctl: reg read: no ADDR given
reg read zz|melvoctl: reg read: ADDR 'zz' is not a register address from 0 to 0xFFFF
reg read 0x10000|melvoctl: reg read: ADDR '0x10000' is not a register address from 0 to 0xFFFF
reg read -1|melvoctl: reg read: ADDR '-1' is not a register address from 0 to 0xFFFF
reg read 0x|melvoctl: reg read: ADDR '0x' is not a register address from 0 to 0xFFFF
reg read 0x1g|melvoctl: reg read: ADDR '0x1g' is not a register address from 0 to 0xFFFF
reg read 0xFFFF --count 2|melvoctl: reg read: 2 registers from 0xFFFF run past address 0xFFFF
reg read 0 --count 0|melvoctl: reg read: --count '0' is not a number from 1 to 65535
reg read 0 --count|melvoctl: reg read: --count needs a number
reg read 0 --mux 256|melvoctl: reg read: --mux '256' is not a number from 0 to 255
reg read 0 extra|melvoctl: reg read: unexpected argument 'extra'
reg write 0x10|melvoctl: reg write: no BYTE given
reg write 0x10 0x100|melvoctl: reg write: '0x100' is not a byte from 0 to 0xFF
reg write 0x10 1e|melvoctl: reg write: '1e' is not a byte from 0 to 0xFF
reg write 0x10 1 --count 2|melvoctl: reg write: unexpected argument '--count'
reg write 0xFFFE 1 2 3|melvoctl: reg write: 3 registers from 0xFFFE run past address 0xFFFF
jit|melvoctl: jit: no --trace FILE given
EOF

run_cmd "$ctl" --help
want_status 0
want_line out '^usage: melvoctl'
want_empty err

# --help after any command word: that command's own usage, status 0, nothing
# sent to a board (there is none here).
while IFS='|' read -r args first; do
    # shellcheck disable=SC2086
    run_cmd "$ctl" $args
    want_status 0
    want_empty err
    [ "$(head -n 1 "$work/out")" = "$first" ] || fail "first line is not: $first"
done <<'EOF'
info --help|usage: melvoctl [LINK] info
reg --help|usage: melvoctl [LINK] reg read ADDR [--count N] [--mux M]
reg read --help|usage: melvoctl [LINK] reg read ADDR [--count N] [--mux M]
reg write 0x10 1 -h|usage: melvoctl [LINK] reg write ADDR BYTE... [--mux M] [--single]
radio --help|usage: melvoctl [--spi PATH | --virtual] radio setup --radio 0|1 --type 1|2 --freq HZ
radio setup --help|usage: melvoctl [--spi PATH | --virtual] radio setup --radio 0|1 --type 1|2 --freq HZ
radio field write --help|usage: melvoctl [--spi PATH | --virtual] radio field write FIELD VALUE [--radio 0|1]
drenn --help|usage: melvoctl [LINK] drenn cmd OPCODE [BYTE...] [--read] [--mux N]
drenn cmd 0x42 --help|usage: melvoctl [LINK] drenn cmd OPCODE [BYTE...] [--read] [--mux N]
kesto --help|usage: melvoctl kesto bringup|lbt|scan|sweep OPTIONS [--usb PATH | --kesto-spi PATH]
kesto sweep --help|usage: melvoctl kesto sweep --from HZ --to HZ --step HZ [--nb-scan N] [--bandwidth 125|250]
kesto sweep --from 868100000 -h|usage: melvoctl kesto sweep --from HZ --to HZ --step HZ [--nb-scan N] [--bandwidth 125|250]
kesto lbt --freq 868100000 --help|usage: melvoctl kesto lbt --freq HZ --scan-time 128|5000 --threshold DBM
kesto scan --help|usage: melvoctl kesto scan --freq HZ --bandwidth 125|250 --nb-scan N [--rssi-offset DB]
jit --help|usage: melvoctl jit --trace FILE [--start US] [--step US]
dac --help|usage: melvoctl dac [--i2c PATH] [--addr ADDR] configure
EOF

run_cmd "$ctl" --version
want_status 0
version=$(sed -n 's/^project(melvo VERSION \([0-9.]*\) .*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")
want_text out "melvoctl $version
libmelvo $version"
want_empty err

# ---------------------------------------------------------------- no board
# Without a link option and outside melvo-sim run the board's usual port is
# used; where it is absent (as on this machine) one line says what was tried
# and the ways on, status 1, and nothing is made up. The other commands that
# need a board say the same.
if [ ! -e /dev/ttyACM0 ]; then
    for args in "info" "reg write 0x10 1" "drenn cmd 0x42" "kesto lbt --freq 868100000 --scan-time 128 --threshold -80"; do
        # shellcheck disable=SC2086
        run_cmd "$ctl" -q $args
        want_status 1
        want_empty out
        case $args in
            kesto*) ways="--usb PATH, --kesto-spi PATH or --virtual" ;;
            *) ways="--usb PATH, --spi PATH or --virtual" ;;
        esac
        want_text err "melvoctl: no board at /dev/ttyACM0 (No such file or directory); give $ways"
    done
fi
if [ ! -e /dev/spidev0.0 ]; then
    run_cmd "$ctl" -q radio field read 5
    want_status 1
    want_empty out
    want_text err "melvoctl: no board at /dev/spidev0.0 (No such file or directory); give --spi PATH or --virtual"
fi
if [ ! -e /dev/i2c-1 ]; then
    run_cmd "$ctl" dac configure
    want_status 1
    want_empty out
    want_text err "melvoctl: no --i2c given and no bus at /dev/i2c-1 (No such file or directory); give --i2c PATH or --virtual"
fi

# A regular file is no serial port: the line after the library's says so.
: >"$work/plain"
run_cmd "$ctl" -q --usb "$work/plain" info
want_status 1
want_empty out
want_text err "ERROR: failed to configure COM port $work/plain
melvoctl: cannot open the concentrator link on $work/plain: it is not a serial port (a regular file or other non-terminal)"

# A directory given as the downlink trace is named as one.
run_cmd "$ctl" jit --trace "$work"
want_status 1
want_empty out
want_text err "melvoctl jit: $work: Is a directory"

# ---------------------------------------------------------------- the built-in board
# Asked for with --virtual: results alone on standard output; the library's
# lines and the note that the board lasts for this command only on standard
# error.
run_cmd "$ctl" --virtual info
want_status 0
want_line out '^link: usb /dev/ttyACM0$'
want_line out '^mcu version: V00.02.06$'
want_line out '^mcu identity: 4D454C56 00000001 00000002$'
want_line out '^temperature: 25.0 C$'
no_line out '^INFO:\|^Opening\|^melvoctl:'
want_line err '^melvoctl: --virtual: using the built-in virtual board (/dev/ttyACM0 -> /dev/pts/[0-9]*), for this command only$'
want_line err '^INFO: Concentrator MCU version is V00.02.06$'
[ "$(wc -l <"$work/out")" -eq 6 ] || fail "info prints 6 result lines"

# --quiet: of the library's lines only ERROR and WARNING are left.
run_cmd "$ctl" -q --virtual info
want_status 0
want_line out '^temperature: 25.0 C$'
no_line err '^INFO:\|^NOTE:\|^Opening\|^Closing'
want_line err '^melvoctl: --virtual: using the built-in virtual board'

# Results that do not reach standard output are a failure, as with the
# standard tools: one line with the reason, status 1.
if [ -w /dev/full ]; then
    printf 'count_us,type,toa_ms\n100000,TIMED,50\n' >"$work/one.jit"
    for args in "info" "reg read 0 --count 16" "--help" "reg --help" "--version" "jit --trace $work/one.jit"; do
        # shellcheck disable=SC2086
        "$ctl" -q --virtual $args >/dev/full 2>"$work/err"
        status=$?
        last="melvoctl -q --virtual $args >/dev/full"
        : >"$work/out"
        want_status 1
        want_line err '^melvoctl: write error: No space left on device$'
    done
fi
run_cmd "$ctl" --quiet --usb /nonexistent/ttyACM9 info
want_status 1
want_empty out
want_text err "ERROR: failed to open COM port /nonexistent/ttyACM9 - No such file or directory
melvoctl: cannot open the concentrator link on /nonexistent/ttyACM9"
run_cmd "$ctl" --usb /nonexistent/ttyACM9 info
want_status 1
want_empty out
want_line err '^ERROR: failed to open COM port /nonexistent/ttyACM9 - No such file or directory$'

# Numbers: decimal or 0x hexadecimal; a leading zero is decimal.
run_cmd "$ctl" -q --virtual reg read 010 --count 0x2
want_status 0
want_text out "0x000A: 00 00"
run_cmd "$ctl" -q --virtual reg write 0x10 08 0X0a 255
want_status 0
want_text out "wrote 3 registers from 0x0010"

# ---------------------------------------------------------------- under melvo-sim run
# One board for both roads and every process: written over USB, read over
# SPI, and the other way round, each by its own melvoctl process; melvoctl
# without --usb or --spi uses that board too.
run_cmd "$sim" run -- sh -c "
    '$ctl' -q --usb /dev/ttyACM0 reg write 0x20 0xAA 0xBB 0xCC &&
    '$ctl' -q --spi /dev/spidev0.0 reg read 0x20 --count 3 &&
    '$ctl' -q --spi /dev/spidev0.0 reg write 0x1234 0x5A &&
    '$ctl' -q --usb /dev/ttyACM0 reg read 0x1234 &&
    '$ctl' -q reg read 0x20 --count 3"
want_status 0
want_text out "wrote 3 registers from 0x0020
0x0020: AA BB CC
wrote 1 register from 0x1234
0x1234: 5A
0x0020: AA BB CC"
want_line err '^melvoctl: no --usb or --spi given: using the board of melvo-sim run (/dev/ttyACM0)$'
no_line err 'built-in'

run_cmd "$sim" run --temperature 31.5 -- "$ctl" --spi /dev/spidev0.0 info
want_status 0
want_line out '^temperature: not available over SPI$'
run_cmd "$sim" run --temperature 31.5 --tty /dev/ttyACM3 -- "$ctl" --usb /dev/ttyACM3 info
want_status 0
want_line out '^temperature: 31.5 C$'

finish "melvoctl command line"
