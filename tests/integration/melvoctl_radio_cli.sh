#!/bin/sh
# melvoctl radio and melvoctl drenn: what each prints on standard output and
# standard error, and its exit status (0 success, 1 failure, 2 usage error),
# on a virtual board of melvo-sim (--virtual) and under melvo-sim run.
set -u
ctl=$1
sim=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL: $*"
    echo "  stdout:"; sed 's/^/    /' "$work/out"
    echo "  stderr:"; sed 's/^/    /' "$work/err"
    failures=$((failures + 1))
}

# ok STATUS LINE -- COMMAND...: the status, and LINE alone on a line of stdout.
ok() {
    want=$1
    line=$2
    shift 3
    "$@" >"$work/out" 2>"$work/err"
    got=$?
    if [ "$got" -ne "$want" ] || ! grep -qxF -- "$line" "$work/out"; then
        fail "$* -> status $got (want $want), stdout line '$line'"
    fi
}

# okerr STATUS LINE -- COMMAND...: the status, and LINE alone on a line of
# stderr, where the library's own lines go.
okerr() {
    want=$1
    line=$2
    shift 3
    "$@" >"$work/out" 2>"$work/err"
    got=$?
    if [ "$got" -ne "$want" ] || ! grep -qxF -- "$line" "$work/err"; then
        fail "$* -> status $got (want $want), stderr line '$line'"
    fi
}

# usage MESSAGE -- ARGS...: status 2, nothing on stdout, and exactly the two
# lines of a usage error on stderr.
usage() {
    message=$1
    shift 2
    "$ctl" "$@" >"$work/out" 2>"$work/err"
    got=$?
    printf 'melvoctl: %s\nTry '"'"'melvoctl --help'"'"'.\n' "$message" >"$work/want"
    if [ "$got" -ne 2 ] || [ -s "$work/out" ] || ! cmp -s "$work/want" "$work/err"; then
        fail "melvoctl $* -> status $got, want 2 and 'melvoctl: $message'"
    fi
}

# failed LINE -- COMMAND...: status 1 and LINE alone on a line of stderr.
failed() {
    line=$1
    shift 2
    "$@" >"$work/out" 2>"$work/err"
    got=$?
    if [ "$got" -ne 1 ] || ! grep -qxF -- "$line" "$work/err"; then
        fail "$* -> status $got (want 1), stderr line '$line'"
    fi
}

# The register radios on a virtual board of melvo-sim.
ok 0 'radio 0: set up, type 2, 868100000 Hz, PLL locked' -- "$ctl" --virtual radio setup --radio 0 --type 2 --freq 868100000
ok 0 'radio 0: set up, type 1, 511999999 Hz, PLL locked' -- "$ctl" --virtual radio setup --radio 0 --type 1 --freq 511999999
# the lowest frequency is 0 Hz, and the usage says the range as taken
ok 0 'radio 0: set up, type 1, 0 Hz, PLL locked' -- "$ctl" --virtual radio setup --radio 0 --type 1 --freq 0
ok 0 'Type 1 takes 0 to 511999999 Hz, type 2 0 to 1023999999 Hz. --clkout names' -- "$ctl" radio setup --help
ok 0 'radio 1: set up, type 2, 433175000 Hz, PLL locked' -- "$ctl" --virtual radio setup --freq 0x19D1B9D8 --type 2 --radio 1 --clkout 1
ok 0 'radio 1: set up, type 2, disabled' -- "$ctl" --virtual radio setup --radio 1 --type 2 --freq 868100000 --disable
ok 0 'radio 0 field 13: wrote 5 (0x05)' -- "$ctl" --virtual radio field write 13 5
ok 0 'radio 0 field 13: wrote 7 (0x07)' -- "$ctl" --virtual radio field write 13 7
ok 0 'radio 1 field 35: wrote 255 (0xFF)' -- "$ctl" --virtual radio field write 0x23 0xff --radio 1
ok 0 'radio 0 field 10: 0 (0x00)' -- "$ctl" --virtual radio field read 010
ok 0 'radio 1 field 50: 0 (0x00)' -- "$ctl" --virtual radio field read --radio 1 50
if ! grep -qxF 'melvoctl: --virtual: using the virtual board of melvo-sim run (/dev/spidev0.0), for this command only' "$work/err" ||
    ! grep -qxF "melvoctl: the virtual board's register radios are at mux targets 1 and 2" "$work/err"; then
    fail "radio on the virtual board names it on stderr"
fi

# A value wider than its field, or a frequency the radio type cannot hold,
# is refused before anything is sent: the field keeps its value.
ok 0 'radio 0 field 13: 5 (0x05)' -- "$sim" run -- sh -c "
    '$ctl' -q --spi /dev/spidev0.0 radio field write 13 5 >/dev/null &&
    { '$ctl' -q --spi /dev/spidev0.0 radio field write 13 9 2>/dev/null; [ \$? -eq 2 ]; } &&
    { '$ctl' -q --spi /dev/spidev0.0 radio setup --radio 0 --type 1 --freq 868100000 2>/dev/null; [ \$? -eq 2 ]; } &&
    '$ctl' -q --spi /dev/spidev0.0 radio field read 5 | grep -qx 'radio 0 field 5: 0 (0x00)' &&
    '$ctl' -q --spi /dev/spidev0.0 radio field read 13"

# The command radio on a virtual board of melvo-sim (through its MCU).
ok 0 'drenn: 0x42 answered 00 00 00' -- "$ctl" --virtual drenn cmd 0x42 0 0 0 --read
ok 0 'drenn: sent 0x80 with 2 parameter bytes' -- "$ctl" --virtual drenn cmd 128 1 2 --mux 3
ok 0 'drenn: sent 0x01 with 0 parameter bytes' -- "$ctl" --virtual drenn cmd 1
if ! grep -qxF "melvoctl: the virtual board's command radio is at mux target 1" "$work/err"; then
    fail "drenn on the virtual board names its mux target on stderr"
fi

# Under melvo-sim run, over the spidev node and the tty alike.
ok 0 'radio 1: set up, type 2, 902300000 Hz, PLL locked' -- "$sim" run -- "$ctl" --spi /dev/spidev0.0 radio setup --radio 1 --type 2 --freq 902300000
ok 0 'drenn: 0x42 answered 00 00' -- "$sim" run --drenn 3 -- "$ctl" drenn cmd 0x42 1 2 --read --mux 3 --spi /dev/spidev0.0
ok 0 'drenn: sent 0x42 with 1 parameter byte' -- "$sim" run --drenn 3 -- "$ctl" --usb /dev/ttyACM0 drenn cmd 0x42 7 --mux 3
# a command radio where radio 0 should be: no lock bit ever
failed 'melvoctl: radio 0: the PLL did not lock within 5 attempts' -- "$sim" run --drenn 1 -- "$ctl" --spi /dev/spidev0.0 radio setup --radio 0 --type 2 --freq 868100000
failed 'melvoctl: cannot open the concentrator link on /nonexistent/spidev9.0' -- "$ctl" radio field read 1 --spi /nonexistent/spidev9.0
okerr 1 'ERROR: drenn_usb_w: 249 parameter bytes do not fit in one command (at most 248 over USB)' -- \
    "$ctl" --virtual drenn cmd 1 $(i=0; while [ $i -lt 249 ]; do printf '0 '; i=$((i + 1)); done)

# Usage errors, found before any link is opened.
usage "radio: say setup or field" -- radio
usage "radio: say setup or field, not 'frob'" -- radio frob
usage "radio setup: give --radio" -- radio setup --type 1 --freq 1
usage "radio setup: give --freq" -- radio setup --radio 0 --type 1
usage "radio setup: --radio takes a radio, 0 or 1, not '2'" -- radio setup --radio 2 --type 1 --freq 1
usage "radio setup: --type takes a radio type, 1 or 2, not '3'" -- radio setup --radio 0 --type 3 --freq 1
usage "radio setup: --type takes a radio type, 1 or 2, not '0'" -- radio setup --radio 0 --type 0 --freq 1
usage "radio setup: --freq takes a frequency in Hz up to 4294967295, not '4294967296'" -- radio setup --radio 0 --type 1 --freq 4294967296
usage "radio setup: --freq takes a frequency in Hz up to 4294967295, not '868e6'" -- radio setup --radio 0 --type 1 --freq 868e6
usage "radio setup: --freq needs a frequency in Hz up to 4294967295" -- radio setup --radio 0 --type 1 --freq
usage "radio setup: --radio given twice" -- radio setup --radio 0 --radio 1 --type 1 --freq 1
usage "radio setup: unexpected argument 'now'" -- radio setup --radio 0 --type 1 --freq 1 now
usage "radio field: say read or write, not 'peek'" -- radio field peek 1
usage "radio field read: give FIELD" -- radio field read
usage "radio field read: FIELD is a field number from 0 to 50, not '51'" -- radio field read 51
usage "radio field read: FIELD is a field number from 0 to 50, not '-1'" -- radio field read -1
usage "radio field read: unexpected argument '2'" -- radio field read 1 2
usage "radio field write: give FIELD and VALUE" -- radio field write 1
usage "radio field write: VALUE of field 1 (1 bit) is a number from 0 to 1, not '2'" -- radio field write 1 2
usage "radio field write: VALUE of field 13 (3 bits) is a number from 0 to 7, not '9'" -- radio field write 13 9
usage "radio field write: VALUE of field 16 (2 bits) is a number from 0 to 3, not '9'" -- radio field write 16 9
usage "radio field write: VALUE of field 35 (8 bits) is a number from 0 to 255, not '0x100'" -- radio field write 35 0x100
usage "radio setup: --freq 868100000 does not fit a type 1 radio (0 to 511999999 Hz)" -- radio setup --radio 0 --type 1 --freq 868100000
usage "radio setup: --freq 512000000 does not fit a type 1 radio (0 to 511999999 Hz)" -- radio setup --radio 0 --type 1 --freq 512000000
usage "radio setup: --freq 1024000000 does not fit a type 2 radio (0 to 1023999999 Hz)" -- radio setup --radio 1 --type 2 --freq 1024000000
usage "radio field write: unexpected argument '--force'" -- radio field write 1 1 --force
usage "radio: the register radios are reached over SPI only, not '--usb /dev/ttyACM0'" -- --usb /dev/ttyACM0 radio field read 1
usage "radio: the register radios are reached over SPI only, not '--usb /dev/ttyACM0'" -- radio field read 1 --usb /dev/ttyACM0
usage "radio: give one --usb PATH, --spi PATH or --virtual, not also '--spi /dev/spidev0.1'" -- --spi /dev/spidev0.0 radio field read 1 --spi /dev/spidev0.1
usage "drenn: say cmd" -- drenn
usage "drenn: say cmd, not 'send'" -- drenn send 1
usage "drenn cmd: give OPCODE" -- drenn cmd --read
usage "drenn cmd: OPCODE is a byte from 0 to 0xFF, not '0x100'" -- drenn cmd 0x100
usage "drenn cmd: '256' is not a byte from 0 to 0xFF" -- drenn cmd 1 256
usage "drenn cmd: '0x' is not a byte from 0 to 0xFF" -- drenn cmd 1 0x
usage "drenn cmd: --mux takes a mux target from 0 to 255, not '0x1FF'" -- drenn cmd 1 --mux 0x1FF
usage "drenn: --spi needs a PATH" -- drenn cmd 1 --spi
usage "drenn cmd: unexpected argument '--write'" -- drenn cmd 1 --write
usage "drenn cmd: 65536 parameter bytes do not fit a command (at most 65535)" -- drenn cmd 0x42 $(seq 65536 | sed 's/.*/0/')

if [ "$failures" -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "melvoctl radio and drenn: all checks passed"
