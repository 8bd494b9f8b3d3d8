#!/bin/sh
# melvoctl kesto: the auxiliary radio's commands on the virtual board, over
# the MCU (--virtual) and over the kesto's own spidev node (melvo-sim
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

usage "kesto: say bringup, lbt, scan or sweep" kesto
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
    # the library's bulk load: six exchanges, its version lines on stderr
    grep -qx 'kesto: patch load of 386 words in 6 exchanges, [0-9.]* ms' "$work/out" || failed "bulk load line"
    has 'KESTO: PRAM version: KESTO ROM  1A00' err
    has 'KESTO: PRAM version: KESTO PRAM 2D06' err
    has 'kesto: up on 868100000 Hz, 250 kHz, over usb /dev/ttyACM0' out
    has 'INFO: Concentrator MCU version is V00.02.06' err
    grep -qx 'melvoctl: --virtual: using the virtual board of melvo-sim run (/dev/ttyACM0), for this command only' "$work/err" || failed "no virtual-board note"
fi

# a failure: a frequency outside the calibration bands
if run 1 --virtual kesto bringup --freq 870000000; then
    has 'ERROR: failed to calibrate kesto radio, frequency range not supported (870000000)' err
    has 'melvoctl: kesto bringup: image calibration failed' err
fi
run 1 kesto bringup --usb /nonexistent/ttyACM9 --freq 868100000 && has 'melvoctl: cannot open the concentrator link on /nonexistent/ttyACM9' err
# the kesto's own node named under --virtual is melvo-sim's too
if run 0 --virtual kesto bringup --kesto-spi /dev/spidev0.1 --freq 868100000; then
    has 'kesto: up on 868100000 Hz, 125 kHz, over spi /dev/spidev0.1' out
    has 'melvoctl: --virtual: using the virtual board of melvo-sim run (/dev/spidev0.1), for this command only' err
fi

if run 0 --virtual kesto lbt --freq 868100000 --scan-time 5000 --threshold -80; then
    has 'kesto: listen-before-talk on 868100000 Hz: measured for 5000 us against -80 dBm, then stopped' out
    has 'kesto: the kesto keeps its verdict to itself; to see how busy the channel is: melvoctl kesto scan --freq 868100000 --bandwidth 125 --nb-scan 2000' out
    [ "$(wc -l <"$work/out")" -eq 2 ] || failed "lbt printed more than its result"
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
# over SPI the load is the whole sequence, one transfer per command: 393
"$sim" run -- "$ctl" kesto bringup --kesto-spi /dev/spidev0.1 --freq 868100000 >"$work/out" 2>"$work/err"
[ $? -eq 0 ] || failed "kesto bringup over SPI under melvo-sim run"
grep -qx 'kesto: patch load of 386 words in 393 transfers, [0-9.]* ms' "$work/out" || failed "SPI load line"
"$sim" run -- "$ctl" --usb /dev/ttyACM0 kesto bringup --freq 915000000 >"$work/out" 2>"$work/err"
[ $? -eq 0 ] || failed "kesto bringup over the MCU served by melvo-sim"
has 'kesto: up on 915000000 Hz, 125 kHz, over usb /dev/ttyACM0' out

# ---------------------------------------------------------------- the scan picture
# whole-number ticks that divide the count axis evenly, levels increasing to
# the right
# the count ticks of a scan picture (its only right-aligned numbers), the
# colour scale's ticks of a sweep picture, and the level labels of either
# (its centred numbers) from left to right
scan_ticks() { grep -o 'text-anchor="end">[0-9]*<' "$1" | sed 's/.*>\([0-9]*\)</\1/' | tr '\n' ' '; }
ticks() { grep -o 'class="tick"[^>]*>[0-9]*<' "$1" | sed 's/.*>\([0-9]*\)</\1/' | tr '\n' ' '; }
levels_left_to_right() {
    grep -o 'x="[0-9.]*" y="[0-9.]*" text-anchor="middle">-\{0,1\}[0-9][0-9]*<' "$1" |
        sed 's/x="\([0-9.]*\)".*>\(-\{0,1\}[0-9]*\)</\1 \2/' | sort -n | cut -d' ' -f2 | tr '\n' ' '
}
if run 0 --virtual kesto scan --freq 868100000 --bandwidth 125 --nb-scan 1 --svg "$work/one.svg"; then
    [ "$(scan_ticks "$work/one.svg")" = "0 1 " ] || failed "ticks of a one-sample scan: $(scan_ticks "$work/one.svg")"
    [ "$(levels_left_to_right "$work/one.svg")" = "-124 -112 -96 -80 -64 -48 -32 -16 0 " ] ||
        failed "level axis: $(levels_left_to_right "$work/one.svg")"
fi
# the peak of 20 samples, then the ticks: 0 up to the first multiple of the
# step at or above it, in equal whole steps
if run 0 --virtual kesto scan --freq 868100000 --bandwidth 125 --nb-scan 20 --csv; then
    peak=$(tail -n +2 "$work/out" | cut -d, -f2 | sort -n | tail -1)
    run 0 --virtual kesto scan --freq 868100000 --bandwidth 125 --nb-scan 20 --svg "$work/twenty.svg"
    echo "$(scan_ticks "$work/twenty.svg")" | awk -v peak="$peak" '{
        step = $2 - $1; ok = ($1 == 0 && step >= 1 && $NF >= peak && $NF - step < peak)
        for (i = 2; i <= NF; i++) if ($i - $(i - 1) != step) ok = 0
        exit !ok }' || failed "ticks of a peak of $peak: $(scan_ticks "$work/twenty.svg")"
fi

# ---------------------------------------------------------------- the sweep
usage "kesto sweep: --from HZ is required" kesto sweep --to 868500000 --step 200000
usage "kesto sweep: --step HZ is required" kesto sweep --from 868100000 --to 868500000
usage "kesto sweep: --to 868100000 lies below --from 868500000" kesto sweep --from 868500000 --to 868100000 --step 1
usage "kesto sweep: 1001 channels from --from to --to; at most 1000 (a larger --step)" kesto sweep --from 868000000 --to 868100000 --step 100
usage "kesto sweep: unexpected argument '--freq'" kesto sweep --freq 868100000 --from 868100000 --to 868500000 --step 200000
usage "kesto sweep: --step takes a frequency in Hz from 1 to 4294967295, not '0'" kesto sweep --from 868100000 --to 868500000 --step 0
usage "kesto scan: unexpected argument '--from'" kesto scan --from 868100000 --freq 868100000 --bandwidth 125 --nb-scan 10

# check_sweep_csv FILE SAMPLES FREQ...: the long table, 33 levels a channel in
# the chip's order, each channel's counts adding up to the samples
check_sweep_csv() {
    f=$1 samples=$2
    shift 2
    [ "$(head -1 "$f")" = "frequency_hz,level_dbm,count" ] || failed "sweep CSV header"
    [ "$(tail -n +2 "$f" | cut -d, -f1 | uniq | tr '\n' ' ')" = "$* " ] || failed "sweep CSV channels (want $*)"
    [ "$(wc -l <"$f")" -eq $((1 + 33 * $#)) ] || failed "sweep CSV lines"
    for hz in "$@"; do
        [ "$(grep "^$hz," "$f" | cut -d, -f2 | tr '\n' ' ')" = "0 -4 -8 -12 -16 -20 -24 -28 -32 -36 -40 -44 -48 -52 -56 -60 -64 -68 -72 -76 -80 -84 -88 -92 -96 -100 -104 -108 -112 -116 -120 -124 -124 " ] ||
            failed "levels of $hz"
        [ "$(grep "^$hz," "$f" | awk -F, '{ s += $3 } END { print s }')" -eq "$samples" ] || failed "counts of $hz"
    done
}
# the loudest level of a channel in a sweep CSV
loudest() { grep "^$2," "$1" | sort -t, -k3 -n | tail -1 | cut -d, -f2; }

if run 0 --virtual kesto sweep --from 868100000 --to 868500000 --step 200000 --nb-scan 100 --csv; then
    check_sweep_csv "$work/out" 100 868100000 868300000 868500000
    grep -q '^melvoctl: kesto sweep: 3 of 3 channels measured in [0-9.]* s$' "$work/err" || failed "sweep summary"
    grep -q 'channel [0-9]* of' "$work/err" && failed "a progress line on a stderr that is no terminal"
fi
# busy channels of the virtual kesto, over the MCU and over the kesto's own
# spidev node: the loud one stands out of the floor
for road in "" "--kesto-spi /dev/spidev0.1"; do
    # shellcheck disable=SC2086
    "$sim" run --kesto-busy 868300000:-40 -- "$ctl" kesto sweep $road --from 868100000 --to 868500000 --step 200000 \
        --nb-scan 500 --csv >"$work/out" 2>"$work/err"
    if [ $? -ne 0 ]; then failed "sweep ${road:-over the MCU} under melvo-sim run"; continue; fi
    check_sweep_csv "$work/out" 500 868100000 868300000 868500000
    [ "$(loudest "$work/out" 868300000)" = "-40" ] || failed "busy channel ${road}: $(loudest "$work/out" 868300000)"
    for hz in 868100000 868500000; do
        l=$(loudest "$work/out" $hz)
        [ "$l" -le -72 ] && [ "$l" -ge -88 ] || failed "quiet channel $hz ${road}: $l"
    done
done
"$sim" run --kesto-busy 868300000:-40x -- true >"$work/out" 2>"$work/err"
[ $? -eq 2 ] && has "melvo-sim: --kesto-busy: '868300000:-40x': a busy channel's level is a number of dBm from -128 to 0" err ||
    failed "a wrong --kesto-busy"

# N channels cost N times one scan: a scan is the tuning (one exchange, the
# last of a bring-up) and its own three (start, one status poll of a
# one-sample scan, results); a sweep brings the kesto up without the tuning,
# then tunes and scans each channel
requests() { "$sim" run --verbose -- "$ctl" kesto "$@" 2>&1 >/dev/null | grep -c '^melvo-sim: >'; }
up=$(requests bringup --freq 868100000)
one=$(requests scan --freq 868100000 --bandwidth 125 --nb-scan 1)
five=$(requests sweep --from 868100000 --to 868900000 --step 200000 --nb-scan 1)
[ $((one - up)) -eq 3 ] && [ "$five" -eq $((up - 1 + 5 * (1 + one - up))) ] ||
    failed "requests: bring-up $up, scan $one, 5-channel sweep $five"

# the heat map on a terminal: rows of channels, a legend; a progress line
# only where standard error is a terminal
if run 0 --virtual kesto sweep --from 868100000 --to 868500000 --step 200000 --nb-scan 100; then
    has 'kesto sweep: 868100000 to 868500000 Hz, step 200000 Hz, 3 channels, 125 kHz, 100 samples, RSSI offset 0 dB' out
    [ "$(grep -c '^ 868[135]00000 Hz |.*|$' "$work/out")" -eq 3 ] || failed "heat map rows"
    grep -q '^    frequency |-124 .* 0 | level (dBm)$' "$work/out" || failed "heat map level axis"
    grep -q "^legend (samples at a level): ' ' 0, '\.' 1" "$work/out" || failed "heat map legend"
fi
if command -v script >/dev/null 2>&1; then
    script -qec "'$ctl' --virtual kesto sweep --from 868100000 --to 868500000 --step 200000 --nb-scan 100 --csv >'$work/out'" \
        /dev/null >"$work/err" 2>&1 </dev/null
    grep -q 'kesto sweep: channel 3 of 3 (868500000 Hz), about [0-9]* s left' "$work/err" || failed "no progress on a terminal"
    [ "$(wc -l <"$work/out")" -eq 100 ] || failed "the CSV beside a progress line"
fi

# the SVG: valid, with its axes, its colour scale and the settings in its title
if run 0 --virtual kesto sweep --from 868100000 --to 868500000 --step 200000 --nb-scan 100 --svg "$work/sweep.svg"; then
    has "kesto: sweep heat map written to $work/sweep.svg" out
    if command -v xmllint >/dev/null 2>&1; then
        xmllint --noout "$work/sweep.svg" 2>"$work/xml" || failed "SVG not well-formed: $(cat "$work/xml")"
    fi
    grep -q '>kesto sweep: 868100000 to 868500000 Hz, step 200000 Hz, 3 channels, 125 kHz, 100 samples, RSSI offset 0 dB<' \
        "$work/sweep.svg" || failed "SVG title"
    grep -q '>level (dBm)<' "$work/sweep.svg" || failed "SVG level axis"
    grep -q '>frequency (MHz)<' "$work/sweep.svg" || failed "SVG frequency axis"
    [ "$(grep -c 'class="frequency"' "$work/sweep.svg")" -eq 3 ] || failed "SVG frequency labels"
    [ "$(levels_left_to_right "$work/sweep.svg")" = "-124 -112 -96 -80 -64 -48 -32 -16 0 " ] || failed "SVG levels"
    [ "$(grep -c '<rect class="cell"' "$work/sweep.svg")" -eq 99 ] || failed "SVG cells"
    grep -q '>samples at a level<' "$work/sweep.svg" || failed "SVG colour scale label"
    [ "$(grep -c '<rect class="scale"' "$work/sweep.svg")" -eq 50 ] || failed "SVG colour scale"
    peak=$(grep -o '<title>[^<]*</title>' "$work/sweep.svg" | sed 's/.*: \([0-9]*\)<.*/\1/' | sort -n | tail -1)
    echo "$(ticks "$work/sweep.svg")" | awk -v peak="$peak" '{ exit !($1 == 0 && $NF >= peak) }' ||
        failed "SVG scale ticks: $(ticks "$work/sweep.svg") for a peak of $peak"
    [ "$(ls "$work" | grep -c '^sweep.svg')" -eq 1 ] || failed "a file left beside the SVG"
fi
# an unwritable SVG is refused before the radio is touched
if run 1 --virtual kesto sweep --from 868100000 --to 868500000 --step 200000 --svg /nonexistent/dir/sweep.svg; then
    grep -q '^melvoctl: cannot write /nonexistent/dir/sweep.svg: No such file or directory$' "$work/err" ||
        failed "unwritable sweep SVG"
    grep -q 'KESTO' "$work/err" && failed "the kesto was brought up for an unwritable SVG"
fi

# ^C mid-sweep: the scan in progress is aborted (the chip says so), what was
# measured is kept, the exit status is 130
# interrupt_sweep SIGNAL SECONDS ARGS...: the signal that long after the
# kesto is up (each channel's scan takes some 0.65 s)
interrupt_sweep() {
    sig=$1
    after=$2
    shift 2
    rm -f "$work/out" "$work/err" # the sweep opens them in the background
    "$ctl" --virtual kesto sweep --from 868100000 --to 868900000 --step 200000 --nb-scan 65535 "$@" >"$work/out" 2>"$work/err" &
    pid=$!
    i=0
    while ! grep -q '^kesto: up, calibrated' "$work/err" 2>/dev/null && [ $i -lt 400 ]; do i=$((i + 1)); sleep 0.05; done
    sleep "$after"
    kill -"$sig" $pid
    wait $pid
}
interrupt_sweep INT 0.3 --csv
st=$?
[ $st -eq 130 ] || failed "^C mid-sweep: status $st (want 130)"
if grep -q '^melvoctl: kesto sweep: interrupted on channel [1-5] of 5; its scan aborted (CNX_SPECTRAL_SCAN_STATUS_ABORTED)$' "$work/err"; then
    measured=$(sed -n 's/^melvoctl: kesto sweep: \([0-9]*\) of 5 channels measured in .*/\1/p' "$work/err")
    [ -n "$measured" ] && [ "$(wc -l <"$work/out")" -eq $((1 + 33 * measured)) ] ||
        failed "^C: $measured channels measured, CSV of $(wc -l <"$work/out") lines"
else
    failed "^C mid-sweep: no abort line"
fi
interrupt_sweep INT 1.5 --svg "$work/cut.svg"
[ $? -eq 130 ] || failed "^C mid-sweep with --svg"
grep -q '(interrupted: [1-4] measured)<' "$work/cut.svg" || failed "^C: the picture of what was measured"
[ "$(ls "$work" | grep -c '^cut.svg')" -eq 1 ] || failed "^C: a file left beside the SVG"
# SIGTERM stops it as ^C does, with 128 + its own number, as shells report it.
interrupt_sweep TERM 0.3 --csv
st=$?
[ $st -eq 143 ] || failed "SIGTERM mid-sweep: status $st (want 143)"
grep -q '^melvoctl: kesto sweep: interrupted on channel [1-5] of 5' "$work/err" || failed "SIGTERM mid-sweep: no abort line"

if [ "$failures" -ne 0 ]; then
    echo "$failures melvoctl kesto check(s) failed"
    exit 1
fi
echo "melvoctl kesto: all checks passed"
