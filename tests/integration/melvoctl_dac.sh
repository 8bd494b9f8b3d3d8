#!/bin/sh
# melvoctl dac: the exact lines on each stream and the exit status, on the
# virtual board of melvo-sim (--virtual), on a bus given with --i2c under melvo-sim run, on
# nodes that are no bus, and for each usage error.
set -u
ctl=$1
sim=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check STATUS OUT ERR -- COMMAND...: runs the command with a time bound and
# compares its status, standard output and standard error exactly.
check() {
    want=$1
    printf '%b' "$2" >"$work/want.out"
    printf '%b' "$3" >"$work/want.err"
    shift 4
    timeout 20 "$@" >"$work/out" 2>"$work/err" </dev/null
    got=$?
    if [ "$got" -ne "$want" ] || ! cmp -s "$work/out" "$work/want.out" || ! cmp -s "$work/err" "$work/want.err"; then
        echo "FAIL: $* -> status $got (want $want)"
        echo "  stdout:"; sed 's/^/    /' "$work/out"
        echo "  wanted:"; sed 's/^/    /' "$work/want.out"
        echo "  stderr:"; sed 's/^/    /' "$work/err"
        echo "  wanted:"; sed 's/^/    /' "$work/want.err"
        failures=$((failures + 1))
    fi
}

virtual="melvoctl: --virtual: using the virtual board of melvo-sim run (AD5338R at 0x0C on /dev/i2c-1)\n"
done_0c="AD5338R at 0x0C on /dev/i2c-1: software reset, normal operation, internal reference on\n"
info="INFO: AD5338R is configured\n"
try="Try 'melvoctl --help'.\n"

check 0 "$done_0c" "$virtual$info" -- "$ctl" --virtual dac configure
check 0 "$done_0c" "$virtual$info" -- "$ctl" --virtual dac --addr 0x0C configure
check 0 "$done_0c" "$virtual$info" -- "$ctl" --virtual dac configure --addr 12
check 0 "$done_0c" "$virtual$info" -- "$ctl" --virtual dac --addr 012 configure
check 0 "$done_0c" "$virtual$info" -- "$ctl" --virtual dac --i2c /dev/i2c-1 configure
check 1 "" \
    "${virtual}ERROR: AD5338R software reset failed\nmelvoctl: configuring the AD5338R at 0x0D on /dev/i2c-1 failed\n" -- "$ctl" --virtual dac --addr 0x0D configure

# a bus given by path, in an unmodified program under melvo-sim run, and
# the board's usual bus there when none is given
check 0 "$done_0c" "$info" -- "$sim" run -- "$ctl" dac --i2c /dev/i2c-1 configure
check 0 "$done_0c" "melvoctl: no --i2c given: using the board of melvo-sim run (/dev/i2c-1)\n$info" -- "$sim" run -- "$ctl" dac configure
# without --i2c or --virtual, the usual bus or a failure that says so
if [ ! -e /dev/i2c-1 ]; then
    check 1 "" "melvoctl: no --i2c given and no bus at /dev/i2c-1 (No such file or directory); give --i2c PATH or --virtual\n" \
        -- "$ctl" dac configure
fi
check 1 "" "melvoctl: cannot open I2C bus /dev/i2c-7 at address 0x0C: No such file or directory\n" \
    -- "$sim" run -- "$ctl" dac --i2c /dev/i2c-7 configure
check 1 "" "melvoctl: cannot open I2C bus /dev/null at address 0x0C: Inappropriate ioctl for device\n" \
    -- "$ctl" dac --i2c /dev/null configure
check 1 "" "melvoctl: cannot open I2C bus /nonexistent/i2c-9 at address 0x0C: No such file or directory\n" \
    -- "$ctl" dac --i2c /nonexistent/i2c-9 configure

# usage errors: one line naming what is wrong, one line of help, status 2
check 2 "" "melvoctl: dac: no action given: say configure\n$try" -- "$ctl" dac
check 2 "" "melvoctl: dac: no action given: say configure\n$try" -- "$ctl" dac --addr 0x0C
check 2 "" "melvoctl: dac: unexpected argument 'reset'\n$try" -- "$ctl" dac reset
check 2 "" "melvoctl: dac: unexpected argument 'extra'\n$try" -- "$ctl" dac configure extra
check 2 "" "melvoctl: dac: unexpected argument 'configure'\n$try" -- "$ctl" dac configure configure
check 2 "" "melvoctl: dac: --addr '0x80' is not a 7-bit I2C address (0 to 0x7F)\n$try" -- "$ctl" dac --addr 0x80 configure
check 2 "" "melvoctl: dac: --addr '128' is not a 7-bit I2C address (0 to 0x7F)\n$try" -- "$ctl" dac --addr 128 configure
check 2 "" "melvoctl: dac: --addr '0x' is not a 7-bit I2C address (0 to 0x7F)\n$try" -- "$ctl" dac --addr 0x configure
check 2 "" "melvoctl: dac: --addr '-1' is not a 7-bit I2C address (0 to 0x7F)\n$try" -- "$ctl" dac --addr -1 configure
check 2 "" "melvoctl: dac: --addr '0o14' is not a 7-bit I2C address (0 to 0x7F)\n$try" -- "$ctl" dac --addr 0o14 configure
check 2 "" "melvoctl: dac: --addr '99999999999999999999' is not a 7-bit I2C address (0 to 0x7F)\n$try" \
    -- "$ctl" dac --addr 99999999999999999999 configure
check 2 "" "melvoctl: dac: --addr needs an ADDR\n$try" -- "$ctl" dac configure --addr
check 2 "" "melvoctl: dac: --addr given twice\n$try" -- "$ctl" dac --addr 12 --addr 13 configure
check 2 "" "melvoctl: dac: --i2c needs a PATH\n$try" -- "$ctl" dac configure --i2c
check 2 "" "melvoctl: dac: --i2c given twice\n$try" -- "$ctl" dac --i2c /dev/i2c-1 --i2c /dev/i2c-2 configure

# help on standard output, and the command in melvoctl's own help
timeout 20 "$ctl" dac --help >"$work/out" 2>"$work/err"
if [ $? -ne 0 ] || ! grep -q '^usage: melvoctl dac \[--i2c PATH\] \[--addr ADDR\] configure$' "$work/out" || [ -s "$work/err" ]; then
    echo "FAIL: melvoctl dac --help"; failures=$((failures + 1))
fi
timeout 20 "$ctl" --help | grep -q '^  dac \[--i2c PATH\] \[--addr ADDR\] configure$' ||
    { echo "FAIL: melvoctl --help does not list dac"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "melvoctl dac: all checks passed"
