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
|melvoctl: no command given (info, reg, jit, radio, drenn, kesto or dac)
frob|melvoctl: unknown command 'frob'
--frob info|melvoctl: unknown option '--frob'
--usb|melvoctl: --usb needs a PATH
--usb /dev/ttyACM0 --spi /dev/spidev0.0 info|melvoctl: --spi: give one --usb PATH or --spi PATH, not both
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

# ---------------------------------------------------------------- the built-in board
# Results alone on standard output; the library's lines and the note that the
# board lasts for this command only on standard error.
run_cmd "$ctl" info
want_status 0
want_line out '^link: usb /dev/ttyACM0$'
want_line out '^mcu version: V00.02.06$'
want_line out '^mcu identity: 4D454C56 00000001 00000002$'
want_line out '^temperature: 25.0 C$'
no_line out '^INFO:\|^Opening\|^melvoctl:'
want_line err '^melvoctl: no --usb or --spi given: using a built-in virtual board (/dev/ttyACM0 -> /dev/pts/[0-9]*)$'
want_line err "^melvoctl: the built-in board lasts for this command only; to keep one, start 'melvo-sim serve --link PATH' and give --usb PATH, or run the commands under 'melvo-sim run --'$"
want_line err '^INFO: Concentrator MCU version is V00.02.06$'
[ "$(wc -l <"$work/out")" -eq 6 ] || fail "info prints 6 result lines"

# --quiet: of the library's lines only ERROR and WARNING are left.
run_cmd "$ctl" -q info
want_status 0
want_line out '^temperature: 25.0 C$'
no_line err '^INFO:\|^NOTE:\|^Opening\|^Closing'
want_line err '^melvoctl: no --usb or --spi given'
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
run_cmd "$ctl" -q reg read 010 --count 0x2
want_status 0
want_text out "0x000A: 00 00"
run_cmd "$ctl" -q reg write 0x10 08 0X0a 255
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
