#!/bin/sh
# melvoctl's command line: exit status 0 on success, 1 on a failure, 2 on a
# usage error, and the lines it prints for each command.
set -u
ctl=$1
sim=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect STATUS PATTERN -- ARGS...: runs melvoctl, checks the status and that
# the output (stdout and stderr together) has a line matching PATTERN.
expect() {
    want=$1
    pattern=$2
    shift 3
    "$ctl" "$@" >"$work/out" 2>&1
    got=$?
    if [ "$got" -ne "$want" ] || ! grep -q -- "$pattern" "$work/out"; then
        echo "FAIL: melvoctl $* -> status $got (want $want), pattern '$pattern'"
        sed 's/^/    /' "$work/out"
        failures=$((failures + 1))
    fi
}

expect 0 '^usage: melvoctl' -- --help
expect 2 '^melvoctl: no command given$' --
expect 2 "^melvoctl: unknown command 'frob'$" -- frob
expect 2 '^melvoctl: give one --usb PATH or --spi PATH$' -- --usb /dev/ttyACM0 --spi /dev/spidev0.0 info
expect 2 '^melvoctl: reg: say read or write$' -- reg peek 0x10
expect 2 '^melvoctl: reg: ADDR must be a register address from 0 to 0xFFFF$' -- reg read 0x10000
expect 2 "^melvoctl: reg write: '0x100' is not a byte from 0 to 0xFF$" -- reg write 0x10 0x100
expect 2 '^melvoctl: reg: the registers run past address 0xFFFF$' -- reg read 0xFFFF --count 2
expect 1 '^ERROR: failed to open COM port /nonexistent/ttyACM9 - No such file or directory$' -- --usb /nonexistent/ttyACM9 info
expect 1 '^melvoctl: cannot open the concentrator link on /nonexistent/ttyACM9$' -- --usb /nonexistent/ttyACM9 info
expect 0 '^melvoctl: no --usb or --spi given: using the built-in virtual board (/dev/ttyACM0 -> /dev/pts/' -- info
expect 0 '^INFO: Concentrator MCU version is V00.02.06$' -- info
expect 0 '^temperature: 25.0 C$' -- info
expect 0 '^wrote 3 registers from 0x0100$' -- reg write 0x100 1 2 3
expect 0 '^0x0010: 00 00$' -- reg read 0x10 --count 2

# The SPI road, on the virtual board brought in by melvo-sim run.
"$sim" run --temperature 31.5 -- "$ctl" --spi /dev/spidev0.0 info >"$work/out" 2>&1
if [ $? -ne 0 ] || ! grep -q '^temperature: not available over SPI$' "$work/out"; then
    echo "FAIL: melvoctl --spi info under melvo-sim run"; sed 's/^/    /' "$work/out"; failures=$((failures + 1))
fi
"$sim" run --temperature 31.5 -- "$ctl" --usb /dev/ttyACM0 info >"$work/out" 2>&1
if [ $? -ne 0 ] || ! grep -q '^temperature: 31.5 C$' "$work/out"; then
    echo "FAIL: melvoctl --usb info under melvo-sim run"; sed 's/^/    /' "$work/out"; failures=$((failures + 1))
fi

# melvo-sim serve --verbose logs each request and answer.
"$sim" serve --verbose --link "$work/ttyACM0" >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
i=0
while [ ! -e "$work/ttyACM0" ] && [ $i -lt 100 ]; do i=$((i + 1)); sleep 0.05; done
"$ctl" --usb "$work/ttyACM0" info >"$work/out" 2>&1
status=$?
kill "$serve_pid"
wait "$serve_pid"
if [ $status -ne 0 ] || ! grep -q '^melvo-sim: > [0-9A-F][0-9A-F] 00 00 00 (4 bytes)$' "$work/serve.err" ||
    ! grep -q '^melvo-sim: < [0-9A-F][0-9A-F] 00 15 40 4D 45 4C 56 ' "$work/serve.err" ||
    ! grep -q '^/dev/pts/[0-9]*$' "$work/serve.out" || [ -e "$work/ttyACM0" ]; then
    echo "FAIL: melvo-sim serve --verbose"; sed 's/^/    /' "$work/serve.out" "$work/serve.err" "$work/out"
    failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures melvoctl check(s) failed"
    exit 1
fi
echo "melvoctl command line: all checks passed"
