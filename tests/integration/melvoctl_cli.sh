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
|melvoctl: no command given (info, reg, jit, radio, drenn, kesto, dac or detect)
frob|melvoctl: unknown command 'frob'
--frob info|melvoctl: unknown option '--frob'
--usb|melvoctl: --usb needs a PATH
--usb /dev/ttyACM0 --spi /dev/spidev0.0 info|melvoctl: --spi: give one --usb PATH, --spi PATH or --virtual, not two
--virtual --usb /dev/ttyACM0 info|melvoctl: --usb: give one --usb PATH, --spi PATH or --virtual, not two
--spi /dev/spidev0.0 --virtual info|melvoctl: --virtual: give one --usb PATH, --spi PATH or --virtual, not two
radio field write 13 9 --bogus|melvoctl: radio field write: unexpected argument '--bogus'
info --usb|melvoctl: info: --usb needs a PATH
reg read 0 --spi /dev/spidev0.0 --usb /dev/ttyACM0|melvoctl: reg: give one --usb PATH, --spi PATH or --virtual, not also '--usb /dev/ttyACM0'
--usb /dev/ttyACM0 info --virtual|melvoctl: info: give one --usb PATH, --spi PATH or --virtual, not also '--virtual'
--virtual detect|melvoctl: detect: --virtual has no meaning here: detect looks at every node itself; give PATHs after detect
jit --trace - --virtual|melvoctl: jit: --virtual has no meaning here: jit replays a trace through the queue, on no board
--spi /dev/spidev0.0 jit --trace -|melvoctl: jit: --spi has no meaning here: jit replays a trace through the queue, on no board
dac configure --usb /dev/ttyACM0|melvoctl: dac: --usb has no meaning here: the DAC is reached on its I2C bus (--i2c PATH)
info --json --json|melvoctl: info: unexpected argument '--json'
reg write 0x10 1 --json|melvoctl: reg write: unexpected argument '--json'
info extra|melvoctl: info: unexpected argument 'extra'
reg|melvoctl: reg: say read or write
reg peek 0x10|melvoctl: reg: 'peek' is neither read nor write
reg read|melvoctl: reg read: no ADDR given
reg read zz|melvoctl: reg read: ADDR 'zz' is not a register address from 0 to 0x7FFF
reg read 0x10000|melvoctl: reg read: ADDR '0x10000' is not a register address from 0 to 0x7FFF
reg read -1|melvoctl: reg read: ADDR '-1' is not a register address from 0 to 0x7FFF
reg read 0x|melvoctl: reg read: ADDR '0x' is not a register address from 0 to 0x7FFF
reg read 0x1g|melvoctl: reg read: ADDR '0x1g' is not a register address from 0 to 0x7FFF
reg read 0x8000|melvoctl: reg read: ADDR '0x8000' is not a register address from 0 to 0x7FFF
reg read 0x7FFF --count 2|melvoctl: reg read: 2 registers from 0x7FFF run past address 0x7FFF
reg read 0 --count 0|melvoctl: reg read: --count '0' is not a number from 1 to 32768
reg read 0 --count 32769|melvoctl: reg read: --count '32769' is not a number from 1 to 32768
reg read 0 --count|melvoctl: reg read: --count needs a number
reg read 0 --mux 256|melvoctl: reg read: --mux '256' is not a number from 0 to 255
reg read 0 extra|melvoctl: reg read: unexpected argument 'extra'
reg write 0x10|melvoctl: reg write: no BYTE given
reg write 0x10 0x100|melvoctl: reg write: '0x100' is not a byte from 0 to 0xFF
reg write 0x10 1e|melvoctl: reg write: '1e' is not a byte from 0 to 0xFF
reg write 0x10 1 --count 2|melvoctl: reg write: unexpected argument '--count'
reg write 0x7FFE 1 2 3|melvoctl: reg write: 3 registers from 0x7FFE run past address 0x7FFF
reg write 0xFFFE 1|melvoctl: reg write: ADDR '0xFFFE' is not a register address from 0 to 0x7FFF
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
info --help|usage: melvoctl [LINK] info [--json]
reg --help|usage: melvoctl [LINK] reg read ADDR [--count N] [--mux M] [--json]
reg read --help|usage: melvoctl [LINK] reg read ADDR [--count N] [--mux M] [--json]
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

# ---------------------------------------------------------------- --virtual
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
want_line err '^melvoctl: --virtual: using the virtual board of melvo-sim run (/dev/ttyACM0), for this command only$'
want_line err '^INFO: Concentrator MCU version is V00.02.06$'
[ "$(wc -l <"$work/out")" -eq 6 ] || fail "info prints 6 result lines"

# --quiet: of the library's lines only ERROR and WARNING are left.
run_cmd "$ctl" -q --virtual info
want_status 0
want_line out '^temperature: 25.0 C$'
no_line err '^INFO:\|^NOTE:\|^Opening\|^Closing'
want_line err '^melvoctl: --virtual: using the virtual board of melvo-sim run'

# Results that do not reach standard output are a failure, as with the
# standard tools: one line with the reason, status 1.
if [ -w /dev/full ]; then
    printf 'count_us,type,toa_ms\n100000,TIMED,50\n' >"$work/one.jit"
    for args in "--virtual info" "--virtual reg read 0 --count 16" "--help" "reg --help" "--version" \
        "jit --trace $work/one.jit"; do
        # shellcheck disable=SC2086
        "$ctl" -q $args >/dev/full 2>"$work/err"
        status=$?
        last="melvoctl -q $args >/dev/full"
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

# The link options after the command word, as before it, for every command.
run_cmd "$sim" run -- sh -c "
    '$ctl' -q info --spi /dev/spidev0.0 &&
    '$ctl' -q reg write 0x30 0x11 --usb /dev/ttyACM0 &&
    '$ctl' -q reg read --spi /dev/spidev0.0 0x30"
want_status 0
want_text out "link: spi /dev/spidev0.0
largest burst: 1024 bytes
register 0x0000: 0x00
temperature: not available over SPI
wrote 1 register from 0x0030
0x0030: 11"
run_cmd "$ctl" -q info --virtual
want_status 0
want_line out '^link: usb /dev/ttyACM0$'

# Over SPI info reads a register back: a transfer that fails is a failure,
# with the library's line and one of melvoctl's own.
run_cmd "$sim" run --spidev-fail -- "$ctl" -q --spi /dev/spidev0.0 info
want_status 1
want_text err "ERROR: cnx_spi_rb: SPI read of 1 bytes at 0x0000 failed
melvoctl: reading concentrator register 0x0000 over SPI failed"

# --json: one object that a JSON reader takes, with the facts the text shows.
# json_facts FILE: the object's fields as "name=value" lines, sorted.
json_facts() {
    /usr/bin/python3 -c '
import json, sys
o = json.load(open(sys.argv[1]))
for k, v in sorted(o.items()):
    print("%s=%s" % (k, json.dumps(v)))' "$1"
}
run_cmd "$sim" run --temperature 31.5 -- sh -c "'$ctl' -q info && '$ctl' -q info --json"
want_status 0
sed -n '7p' "$work/out" >"$work/info.json"
/usr/bin/python3 -m json.tool "$work/info.json" >/dev/null || fail "info --json is not JSON"
time_ms=$(sed -n 's/^mcu time: \([0-9]*\) ms$/\1/p' "$work/out")
json_facts "$work/info.json" | sed 's/^mcu_time_ms=[0-9]*$/mcu_time_ms=T/' >"$work/facts"
printf '%s\n' 'largest_burst=4096' 'mcu_identity="4D454C56 00000001 00000002"' 'mcu_time_ms=T' \
    'mcu_version="V00.02.06"' 'path="/dev/ttyACM0"' 'road="usb"' 'temperature_c=31.5' >"$work/want"
cmp -s "$work/want" "$work/facts" || fail "info --json holds: $(cat "$work/facts")"
[ -n "$time_ms" ] || fail "info prints no mcu time"
run_cmd "$sim" run -- "$ctl" -q --spi /dev/spidev0.0 info --json
want_status 0
json_facts "$work/out" >"$work/facts"
printf '%s\n' 'largest_burst=1024' 'path="/dev/spidev0.0"' 'registers=[{"address": 0, "value": 0}]' 'road="spi"' \
    'temperature_c=null' >"$work/want"
cmp -s "$work/want" "$work/facts" || fail "info --json over SPI holds: $(cat "$work/facts")"
run_cmd "$sim" run -- sh -c "'$ctl' -q reg write 0x7FFE 0xAB 0x05 && '$ctl' -q reg read 0x7FFE --count 2 &&
    '$ctl' -q reg read 0x7FFE --count 2 --mux 0 --json"
want_status 0
want_text out 'wrote 2 registers from 0x7FFE
0x7FFE: AB 05
{"mux": 0, "registers": [{"address": 32766, "value": 171}, {"address": 32767, "value": 5}]}'
tail -n 1 "$work/out" | /usr/bin/python3 -m json.tool >/dev/null || fail "reg read --json is not JSON"

# melvoctl holds nothing of the virtual board: it exports no function (the
# C library's names among them) and links no library of the simulator.
last="nm -D $ctl"
exported=$(nm -D --defined-only "$ctl" | awk '$2 == "T" || $2 == "W" || $2 == "i" { print $3 }' | grep -v '^_Z')
[ -z "$exported" ] || fail "melvoctl exports: $exported"
nm -D --defined-only "$ctl" | grep -q ' T \(open\|open64\|ioctl\|close\|stat\)$' && fail "melvoctl exports a C library name"
last="ldd $ctl"
ldd "$ctl" | grep -i 'vboard\|vdev\|melvo-sim\|melvo_sim\|preload' && fail "melvoctl links the simulator"

# Where melvo-sim is not installed, --virtual says which package it needs.
if [ ! -e /usr/bin/melvo-sim ] && [ ! -e /usr/local/bin/melvo-sim ]; then
    mkdir "$work/alone"
    cp "$ctl" "$work/alone/melvoctl"
    run_cmd env PATH=/nonexistent "$work/alone/melvoctl" --virtual info
    want_status 1
    want_empty out
    want_text err "melvoctl: --virtual runs the command on a board of melvo-sim, which is not installed (package melvo-sim)"
fi

finish "melvoctl command line"
