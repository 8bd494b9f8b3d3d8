#!/bin/sh
# melvoctl kesto: the auxiliary radio's commands on the virtual board, over
# the MCU (built-in board) and over the kesto's own spidev node (melvo-sim
# run). Results on standard output, everything else on standard error; exit
# status 0, 1 on a failure, 2 on a usage error.
set -u
ctl=$1
sim=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

failed() {
    echo "FAIL: $*"
    sed 's/^/    out: /' "$work/out"
    sed 's/^/    err: /' "$work/err"
    failures=$((failures + 1))
}

# run STATUS ARGS...: runs melvoctl, keeps stdout and stderr apart.
run() {
    want=$1
    shift
    "$ctl" "$@" >"$work/out" 2>"$work/err"
    got=$?
    [ "$got" -eq "$want" ] || { failed "melvoctl $* -> status $got (want $want)"; return 1; }
    return 0
}

# usage TEXT ARGS...: a usage error: status 2, nothing on stdout, exactly
# the two lines on stderr.
usage() {
    text=$1
    shift
    run 2 "$@" || return
    printf 'melvoctl: %s\nTry '"'"'melvoctl --help'"'"'.\n' "$text" >"$work/want"
    if [ -s "$work/out" ] || ! cmp -s "$work/want" "$work/err"; then
        failed "melvoctl $*: usage lines"
        sed 's/^/    want: /' "$work/want"
    fi
}

has() { grep -qx -- "$1" "$work/$2" || failed "no line '$1' on $2"; }

usage "kesto: say bringup, lbt or scan" kesto
usage "kesto: unknown command 'tune'" kesto tune
usage "kesto bringup: --freq HZ is required" kesto bringup
usage "kesto bringup: unexpected argument 'now'" kesto bringup --freq 868100000 now
usage "kesto bringup: --freq takes a frequency in Hz from 1 to 4294967295, not '4294967296'" kesto bringup --freq 4294967296
usage "kesto bringup: --freq takes a frequency in Hz from 1 to 4294967295, not '868e6'" kesto bringup --freq 868e6
usage "kesto bringup: --freq needs a value" kesto bringup --freq
usage "kesto lbt: --scan-time takes 128 or 5000 (us), not '100'" kesto lbt --freq 868100000 --scan-time 100 --threshold -80
usage "kesto lbt: --threshold DBM is required" kesto lbt --freq 868100000 --scan-time 128
usage "kesto lbt: --threshold takes a level in dBm from -128 to 127, not '-129'" kesto lbt --freq 868100000 --scan-time 128 --threshold -129
usage "kesto lbt: unexpected argument '--bandwidth'" kesto lbt --freq 868100000 --bandwidth 125 --scan-time 128 --threshold -80
usage "kesto scan: --bandwidth takes 125 or 250 (kHz), not '500'" kesto scan --freq 868100000 --bandwidth 500 --nb-scan 10
usage "kesto scan: --nb-scan N is required" kesto scan --freq 868100000 --bandwidth 125
usage "kesto scan: --nb-scan takes a sample count from 1 to 65535, not '65536'" kesto scan --freq 868100000 --bandwidth 125 --nb-scan 65536
usage "kesto scan: give --csv or --svg FILE, not both" kesto scan --freq 868100000 --bandwidth 125 --nb-scan 10 --csv --svg x.svg
usage "kesto scan: give one --usb PATH or --kesto-spi PATH" kesto scan --usb /dev/ttyACM0 --kesto-spi /dev/spidev0.1 --freq 1 --bandwidth 125 --nb-scan 1
usage "kesto: --spi names the concentrator's device; give the kesto's own with --kesto-spi PATH" --spi /dev/spidev0.0 kesto bringup --freq 868100000
[ ! -e x.svg ] || failed "a usage error wrote x.svg"

# numbers: 0x-hexadecimal, and a leading zero is decimal
if run 0 --virtual kesto bringup --freq 0x33BE27A0; then has 'kesto: up on 868100000 Hz, 125 kHz, over usb /dev/ttyACM0' out; fi
if run 0 --virtual kesto bringup --freq 0868100000 --bandwidth 250; then
    has 'kesto: version before the patch: KESTO ROM  1A00' out
    has 'kesto: version after the patch: KESTO PRAM 2D06' out
    grep -qx 'kesto: patch image of 386 words in 2 bulk exchanges, [0-9.]* ms' "$work/out" || failed "bulk load line"
    has 'kesto: up on 868100000 Hz, 250 kHz, over usb /dev/ttyACM0' out
    has 'INFO: Concentrator MCU version is V00.02.06' err
    grep -q '^melvoctl: --virtual: using the built-in virtual board' "$work/err" || failed "no virtual-board note"
fi

# a failure: a frequency outside the calibration bands
if run 1 --virtual kesto bringup --freq 870000000; then
    has 'ERROR: failed to calibrate kesto radio, frequency range not supported (870000000)' err
    has 'melvoctl: kesto bringup: image calibration failed' err
fi
run 1 --virtual kesto bringup --usb /nonexistent/ttyACM9 --freq 868100000 && has 'melvoctl: cannot open the concentrator link on /nonexistent/ttyACM9' err

if run 0 --virtual kesto lbt --freq 868100000 --scan-time 5000 --threshold -80; then
    has 'kesto: listen-before-talk on 868100000 Hz for 5000 us at -80 dBm' out
    [ "$(wc -l <"$work/out")" -eq 1 ] || failed "lbt printed more than its result"
fi

# the CSV is the whole of standard output: a header and 33 levels
if run 0 --virtual kesto scan --freq 868100000 --bandwidth 125 --nb-scan 2000 --rssi-offset -11 --csv; then
    [ "$(head -1 "$work/out")" = "level_dbm,count" ] || failed "CSV header"
    [ "$(wc -l <"$work/out")" -eq 34 ] || failed "CSV lines"
    sed -n 2p "$work/out" | grep -qx -- '-11,[0-9]*' || failed "first level"
    tail -2 "$work/out" | cut -d, -f1 | tr '\n' ' ' | grep -qx -- '-135 -135 ' || failed "last two levels"
    [ "$(tail -n +2 "$work/out" | awk -F, '{ s += $2 } END { print s }')" -eq 2000 ] || failed "counts add up to the samples"
fi
if run 0 --virtual kesto scan --freq 868100000 --bandwidth 125 --nb-scan 2000; then
    has 'kesto spectral scan: 868100000 Hz, 125 kHz, 2000 samples, RSSI offset 0 dB' out
    [ "$(grep -c ' dBm |' "$work/out")" -eq 33 ] || failed "33 bars"
    grep -q '^  -80 dBm |#* *[0-9]*$' "$work/out" || failed "a bar line"
fi
if run 0 --virtual kesto scan --freq 915000000 --bandwidth 250 --nb-scan 500 --svg "$work/scan.svg"; then
    has "kesto: scan histogram written to $work/scan.svg" out
    grep -q '^<svg xmlns="http://www.w3.org/2000/svg"' "$work/scan.svg" || failed "SVG header"
    grep -q 'kesto spectral scan: 915000000 Hz, 250 kHz, 500 samples, RSSI offset 0 dB' "$work/scan.svg" || failed "SVG title"
    [ "$(grep -c '<title>' "$work/scan.svg")" -eq 33 ] || failed "33 bars in the SVG"
    tail -1 "$work/scan.svg" | grep -qx '</svg>' || failed "SVG end"
    ! ls -A "$work" | grep -q "^\.scan\.svg" || failed "a file left beside scan.svg"
fi
# An SVG that cannot be written is found before the radio is brought up
# (no line of the library's), and nothing is left beside it.
run 1 --virtual kesto scan --freq 868100000 --bandwidth 125 --nb-scan 2000 --svg /nonexistent/dir/scan.svg &&
    [ "$(cat "$work/err")" = "melvoctl: cannot write /nonexistent/dir/scan.svg: No such file or directory" ] ||
    failed "unwritable SVG"
mkdir "$work/svgdir"
run 1 --virtual kesto scan --freq 868100000 --bandwidth 125 --nb-scan 2000 --svg "$work/svgdir" &&
    [ "$(cat "$work/err")" = "melvoctl: cannot write $work/svgdir: Is a directory" ] || failed "SVG onto a directory"
# A scan that fails leaves an earlier SVG of that name as it was, and no
# file beside it.
echo keep >"$work/svgdir/old.svg"
run 1 --virtual kesto scan --freq 868100000 --bandwidth 125 --nb-scan 65535 --timeout 20 --svg "$work/svgdir/old.svg"
[ "$(cat "$work/svgdir/old.svg")" = keep ] || failed "a failed scan replaced old.svg"
[ "$(ls -A "$work/svgdir")" = old.svg ] || failed "files left beside old.svg: $(ls -A "$work/svgdir")"
# Results that do not reach standard output are a failure.
if [ -w /dev/full ]; then
    "$ctl" -q --virtual kesto scan --freq 868100000 --bandwidth 125 --nb-scan 100 --csv >/dev/full 2>"$work/err"
    got=$?
    : >"$work/out"
    [ $got -eq 1 ] || failed "kesto scan --csv >/dev/full -> status $got (want 1)"
    has 'melvoctl: write error: No space left on device' err
fi
# a scan that does not end in time is aborted
run 1 --virtual kesto scan --freq 868100000 --bandwidth 125 --nb-scan 65535 --timeout 20 &&
    has 'melvoctl: kesto scan: no result within 20 ms (scan aborted)' err

# the kesto's own spidev node, under melvo-sim run
"$sim" run -- "$ctl" kesto scan --kesto-spi /dev/spidev0.1 --freq 433500000 --bandwidth 125 --nb-scan 100 --csv \
    >"$work/out" 2>"$work/err"
if [ $? -ne 0 ] || [ "$(wc -l <"$work/out")" -ne 34 ]; then failed "kesto scan over SPI under melvo-sim run"; fi
has 'KESTO: PRAM version: KESTO PRAM 2D06' err
"$sim" run -- "$ctl" --usb /dev/ttyACM0 kesto bringup --freq 915000000 >"$work/out" 2>"$work/err"
[ $? -eq 0 ] || failed "kesto bringup over the MCU served by melvo-sim"
has 'kesto: up on 915000000 Hz, 125 kHz, over usb /dev/ttyACM0' out

if [ "$failures" -ne 0 ]; then
    echo "$failures melvoctl kesto check(s) failed"
    exit 1
fi
echo "melvoctl kesto: all checks passed"
