#!/bin/sh
# melvo-sim ctl as a forwarder author meets it: usage errors that name the
# offending text, one line when no board is there, a control socket nobody
# else may use, knobs given at start, `ctl show`, and every knob seen by
# melvoctl under `melvo-sim run` while set and gone at the next call once
# cleared.
set -u
sim=$1
ctl=$2
. "$(dirname "$0")/cli_lib.sh"

# ---------------------------------------------------------------- inside run
# sh melvo_sim_ctl.sh SIM MELVOCTL inside: the table, run under
# `melvo-sim run --drenn 3` (radio 1 at mux 2 stays an olvex).
if [ "${3:-}" = inside ]; then
    # The knob's set ARGS | its clear ARGS | melvoctl ARGS | status while set |
    # a line of the faulty call | a line of the healthy call after the clear.
    while IFS='|' read -r knob clear args bad_status bad good; do
        [ -n "$knob" ] || continue
        name=${knob%% *}
        # shellcheck disable=SC2086
        run_cmd "$sim" ctl set $knob
        want_status 0
        want_empty out
        want_empty err
        # shellcheck disable=SC2086
        run_cmd "$ctl" $args
        last="$last (with $knob set)"
        cat "$work/out" >>"$work/err"
        want_status "$bad_status"
        want_line err "$bad"
        # shellcheck disable=SC2086
        run_cmd "$sim" ctl clear $name $clear
        want_status 0
        # shellcheck disable=SC2086
        run_cmd "$ctl" $args
        last="$last (after $knob was cleared)"
        want_status 0
        want_line out "$good"
        no_line err '^ERROR\|^WARNING'
    done <<'EOF'
mcu-silent||reg read 0x10|1|^ERROR: no ACK from the MCU within 2000 ms$|^0x0010: 00$
mcu-late 2500||reg read 0x10|1|^ERROR: failed to read PING ack$|^0x0010: 00$
mcu-cut 10||reg read 0x10|1|^ERROR: failed to read PING ack$|^0x0010: 00$
mcu-fewer 1||reg read 0x10|1|^ERROR: mcu_spi_write: ACK_MULTIPLE_SPI answers 0 of 1 SPI requests$|^0x0010: 00$
mcu-deaf 3000||reg read 0x10|1|^ERROR: failed to read GET_STATUS ack$|^0x0010: 00$
mcu-hangup 0||reg read 0x10|1|^ERROR: MCU serial port hung up during an ACK (0 of 4 bytes read)$|^0x0010: 00$
mcu-duplicate||reg read 0x10|0|^WARNING: discarded a late ACK_PING from the MCU$|^0x0010: 00$
mcu-stale||reg read 0x10|1|^ERROR: failed to resynchronise with the MCU$|^0x0010: 00$
mcu-short-record 1||reg read 0x10|1|^ERROR: mcu_spi_write: ACK_MULTIPLE_SPI answers 0 of 1 SPI requests$|^0x0010: 00$
mcu-deaf-keep 300||reg read 0x10|0|^0x0010: 00$|^0x0010: 00$
mcu-stale-first||reg read 0x10|1|^ERROR: more bytes from the MCU after its ACK: cannot tell which one answers the request$|^0x0010: 00$
mcu-slow 20||reg read 0x10|0|^0x0010: 00$|^0x0010: 00$
mcu-ping-twice 50||reg read 0x10|0|^WARNING: discarded a late ACK_PING from the MCU$|^0x0010: 00$
mcu-no-echo||reg read 0x10|0|^0x0010: 00$|^0x0010: 00$
spidev-fail||--spi /dev/spidev0.0 reg read 0x10|1|^ERROR: cnx_spi_rb: SPI read of 1 bytes at 0x0010 failed$|^0x0010: 00$
reg 0x10 0xAB|0x10|reg read 0x10|0|^0x0010: AB$|^0x0010: 00$
temperature -12.5||info|0|^temperature: -12.5 C$|^temperature: 25.0 C$
mcu-version V00.02.07||info|0|^mcu version: V00.02.07$|^mcu version: V00.02.06$
olvex-lock 0 never|0|--spi /dev/spidev0.0 radio setup --radio 0 --type 2 --freq 868100000|1|^melvoctl: radio 0: the PLL did not lock within 5 attempts$|^radio 0: set up, type 2, 868100000 Hz, PLL locked$
olvex-stuck 0 0x0A|0 0x0A|--spi /dev/spidev0.0 radio field write 15 5|1|^ERROR: olvex register 15 write failed (w:5 r:32)!!$|^radio 0 field 15: wrote 5 (0x05)$
olvex-reg 1 0x0A 0x5A|1 0x0A|--spi /dev/spidev0.0 radio field read 15 --radio 1|0|^radio 1 field 15: 90 (0x5A)$|^radio 1 field 15: 0 (0x00)$
drenn-answer 00C1C2C3||--spi /dev/spidev0.0 drenn cmd 0x42 0 0 0 --read --mux 3|0|^drenn: 0x42 answered C2 C3 00$|^drenn: 0x42 answered 00 00 00$
drenn-status 1||--usb /dev/ttyACM0 drenn cmd 0x42 7 --mux 3|1|^ERROR: decode_ack_spi_bulk: SPI request 0 failed with 1 - SPI_STATUS_FAIL$|^drenn: sent 0x42 with 1 parameter byte$
kesto-calibration-error||--usb /dev/ttyACM0 kesto bringup --freq 915000000|1|^ERROR: kesto Image Calibration Error$|^kesto: up on 915000000 Hz, 125 kHz, over usb /dev/ttyACM0$
kesto-fail||--usb /dev/ttyACM0 kesto bringup --freq 915000000|1|^melvoctl: kesto bringup: loading the patch image failed$|^kesto: up on 915000000 Hz, 125 kHz, over usb /dev/ttyACM0$
kesto-noise 5 1||kesto scan --usb /dev/ttyACM0 --freq 433500000 --bandwidth 125 --nb-scan 100 --csv|0|^-20,42$|^-84,28$
i2c-nak 0x0C|0x0C|dac --i2c /dev/i2c-1 configure|1|^ERROR: AD5338R software reset failed$|^AD5338R at 0x0C on /dev/i2c-1: software reset, normal operation, internal reference on$
EOF

    # show: every knob, set ones with their values.
    "$sim" ctl set mcu-late 300 && "$sim" ctl set reg 0x2000 0x5A && "$sim" ctl set olvex-lock 1 never &&
        "$sim" ctl set olvex-stuck 0 0x11 && "$sim" ctl set drenn-answer 0102 && "$sim" ctl set kesto-noise 7.5 2 &&
        "$sim" ctl set i2c-nak 0x0D && "$sim" ctl set temperature 31.25 || fail "setting the knobs for show"
    run_cmd "$sim" ctl show
    want_status 0
    want_empty err
    want_text out "mcu-silent off
mcu-late 300
mcu-cut off
mcu-fewer off
mcu-deaf off
mcu-hangup off
mcu-duplicate off
mcu-stale off
mcu-short-record off
mcu-deaf-keep off
mcu-stale-first off
mcu-slow off
mcu-ping-twice off
mcu-no-echo off
spidev-fail off
reg 0x2000 0x5A
temperature 31.25
mcu-version V00.02.06
olvex-lock 0 1
olvex-lock 1 never
olvex-stuck 0 0x11
olvex-reg none
drenn-answer 0102
drenn-status 0
kesto-calibration-error off
kesto-noise 7.50 2.00
kesto-fail off
i2c-nak 0x0D"

    # Refused by the board: status 1, one line.
    run_cmd "$sim" ctl clear mcu-late
    run_cmd "$sim" ctl set mcu-silent
    run_cmd "$sim" ctl set mcu-cut 1
    run_cmd "$sim" ctl set mcu-fewer 1
    run_cmd "$sim" ctl set mcu-deaf 1
    run_cmd "$sim" ctl set mcu-hangup 0
    want_status 1
    want_empty out
    want_text err "melvo-sim: ctl: the board holds 4 MCU faults at once; clear one first"

    # The socket is the user's alone: a peer of another uid is refused even
    # when the socket's modes would let it in.
    if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
        chmod 755 "$(dirname "$MELVO_SIM_CTL")"
        chmod 666 "$MELVO_SIM_CTL"
        run_cmd env -u LD_PRELOAD setpriv --reuid 65534 --regid 65534 --clear-groups "$sim" ctl show
        want_status 1
        want_empty out
        want_text err "melvo-sim: ctl: refused: uid 65534 is not the board's user"
        chmod 700 "$(dirname "$MELVO_SIM_CTL")"
    else
        echo "melvo_sim_ctl: not root: the other-uid check is skipped"
    fi
    finish "melvo_sim_ctl (under run)"
    exit 0
fi

# ---------------------------------------------------------------- usage errors
# Checked before any board is looked for: status 2, the offending text.
while IFS='|' read -r args line; do
    # shellcheck disable=SC2086
    run_cmd env -u MELVO_SIM_CTL "$sim" ctl $args
    want_status 2
    want_empty out
    want_text err "$line
Try 'melvo-sim --help'."
done <<'EOF'
|melvo-sim: ctl: no command given (set, clear or show)
frob|melvo-sim: ctl: unknown command 'frob' (set, clear or show)
show all|melvo-sim: ctl: show: unexpected argument 'all'
set|melvo-sim: ctl: set: no KNOB given
clear|melvo-sim: ctl: clear: no KNOB given
set frob|melvo-sim: ctl: set: unknown knob 'frob'
set mcu-late|melvo-sim: ctl: set mcu-late needs MS
set mcu-late 0|melvo-sim: ctl: mcu-late: '0' is not a number from 1 to 60000
set mcu-late 1s|melvo-sim: ctl: mcu-late: '1s' is not a number from 1 to 60000
set mcu-silent now|melvo-sim: ctl: set mcu-silent: unexpected argument 'now'
clear mcu-late 5|melvo-sim: ctl: clear mcu-late: unexpected argument '5'
set reg 0x8000 1|melvo-sim: ctl: reg: '0x8000' is not a register address from 0 to 0x7FFF
set reg 0x10 0x100|melvo-sim: ctl: reg: '0x100' is not a byte from 0 to 0xFF
clear reg|melvo-sim: ctl: clear reg needs ADDR
set temperature hot|melvo-sim: ctl: temperature: 'hot' is not a temperature from -327 to 327
set mcu-version V00.02.060|melvo-sim: ctl: mcu-version: 'V00.02.060' is longer than 9 characters
set olvex-lock 2 1|melvo-sim: ctl: olvex-lock: '2' is not a radio (0 or 1)
set olvex-lock 0 sometimes|melvo-sim: ctl: olvex-lock: 'sometimes' is not a number of attempts from 0 to 65535, or never
set olvex-stuck 0 0x80|melvo-sim: ctl: olvex-stuck: '0x80' is not an olvex register from 0 to 0x7F
set drenn-answer 0G|melvo-sim: ctl: drenn-answer: '0G' is not 1 to 512 bytes in hexadecimal, two digits each
set drenn-answer 123|melvo-sim: ctl: drenn-answer: '123' is not 1 to 512 bytes in hexadecimal, two digits each
set drenn-status 256|melvo-sim: ctl: drenn-status: '256' is not an SPI status from 0 to 0xFF
set kesto-noise 33 1|melvo-sim: ctl: kesto-noise: '33' is not a centre level from 0 to 32
set kesto-noise 10 0.1|melvo-sim: ctl: kesto-noise: '0.1' is not a spread from 0.5 to 16 levels
set i2c-nak 0x80|melvo-sim: ctl: i2c-nak: '0x80' is not a 7-bit I2C address from 0 to 0x7F
--socket|melvo-sim: --socket needs a PATH
EOF

# A control byte is refused where it is given, named.
esc=$(printf '\033')
run_cmd env -u MELVO_SIM_CTL "$sim" ctl set mcu-version "V${esc}[2J"
want_status 2
want_text err "melvo-sim: ctl: control byte 0x1b at column 18 of the line
Try 'melvo-sim --help'."
run_cmd "$sim" serve --mcu-version "V${esc}[2J"
want_status 2
want_text err "melvo-sim: --mcu-version: control byte 0x1b at column 2
Try 'melvo-sim --help'."

# The same knobs as start options, checked alike.
while IFS='|' read -r args line; do
    # shellcheck disable=SC2086
    run_cmd "$sim" $args
    want_status 2
    want_empty out
    want_text err "$line
Try 'melvo-sim --help'."
done <<'EOF'
serve --mcu-late|melvo-sim: --mcu-late needs MS
serve --mcu-late 0|melvo-sim: --mcu-late: '0' is not a number from 1 to 60000
run --olvex-lock 2 never -- true|melvo-sim: --olvex-lock: '2' is not a radio (0 or 1)
run --reg 0x10 -- true|melvo-sim: --reg: '--' is not a byte from 0 to 0xFF
serve --ctl|melvo-sim: --ctl needs a PATH
EOF

# Every knob that show lists is in the help, with its arguments.
run_cmd "$sim" --help
for knob in mcu-silent 'mcu-late MS' 'mcu-cut N' 'mcu-fewer N' 'mcu-deaf MS' 'mcu-hangup N' mcu-duplicate mcu-stale 'mcu-short-record N' 'mcu-deaf-keep MS' mcu-stale-first 'mcu-slow MS' 'mcu-ping-twice MS' mcu-no-echo spidev-fail \
    'reg ADDR VALUE' 'temperature C' 'mcu-version TEXT' 'olvex-lock RADIO N|never' 'olvex-stuck RADIO ADDR' \
    'olvex-reg RADIO ADDR VALUE' 'drenn-answer HEX' 'drenn-status S' kesto-calibration-error \
    'kesto-noise CENTRE SPREAD' kesto-fail 'i2c-nak ADDR'; do
    grep -q -F -x -e "  $knob" "$work/out" || grep -q -F -e "  $knob " "$work/out" || fail "--help does not list '$knob'"
done

# A knob the board cannot take at start: status 1, one line, nothing left.
run_cmd "$sim" serve --link "$work/tty0" --drenn-status 1
want_status 1
want_empty out
want_text err "melvo-sim: --drenn-status: this board has no drenn (start it with --drenn MUX)"
[ ! -e "$work/tty0" ] || fail "the link is left behind"

# ---------------------------------------------------------------- no board
run_cmd env -u MELVO_SIM_CTL "$sim" ctl show
want_status 1
want_empty out
want_text err "melvo-sim: ctl: no board to control: MELVO_SIM_CTL is not set (run under 'melvo-sim run', or give --socket PATH as 'melvo-sim serve' names it)"
run_cmd "$sim" ctl --socket "$work/nothing" set mcu-silent
want_status 1
want_empty out
want_text err "melvo-sim: ctl: no board to control at $work/nothing: No such file or directory"
run_cmd env MELVO_SIM_CTL="$work/nothing" "$sim" ctl show
want_status 1
want_text err "melvo-sim: ctl: no board to control at $work/nothing: No such file or directory"

# ---------------------------------------------------------------- serve
# A socket where others could put theirs is refused.
mkdir "$work/open" && chmod 777 "$work/open"
run_cmd "$sim" serve --ctl "$work/open/ctl"
want_status 1
want_empty out
want_text err "melvo-sim: cannot serve the board's control on $work/open/ctl: $work/open is not a directory of your own that only you can write to"

# serve names its socket; knobs given at start show; the board refuses what
# it has not got; the socket goes at exit.
mkdir "$work/own" && chmod 700 "$work/own"
"$sim" serve --link "$work/tty" --ctl "$work/own/ctl" --mcu-silent --temperature 40 >"$work/serve.out" 2>"$work/serve.err" &
spid=$!
wait_for "$work/tty"
i=0
while [ ! -S "$work/own/ctl" ] && [ $i -lt 400 ]; do i=$((i + 1)); sleep 0.05; done
[ "$(stat -c %a "$work/own/ctl")" = 600 ] || fail "the control socket is not mode 600"
run_cmd "$sim" ctl --socket "$work/own/ctl" show
want_status 0
want_line out '^mcu-silent on$'
want_line out '^temperature 40.00$'
want_line out '^drenn-answer absent$'
run_cmd "$ctl" -q --usb "$work/tty" info
want_status 1
want_line err '^ERROR: no ACK from the MCU within 2000 ms$'
run_cmd "$sim" ctl --socket "$work/own/ctl" clear mcu-silent
want_status 0
run_cmd "$ctl" -q --usb "$work/tty" info
want_status 0
want_line out '^temperature: 40.0 C$'
run_cmd "$sim" ctl --socket "$work/own/ctl" set drenn-status 1
want_status 1
want_text err "melvo-sim: ctl: this board has no drenn (start it with --drenn MUX)"
run_cmd "$sim" ctl --socket "$work/own/ctl" set i2c-nak 0x0C
want_status 1
want_text err "melvo-sim: ctl: this board has no I2C bus (melvo-sim run has one)"
# A hang-up cleared: the MCU is plugged in again and the link follows it.
old=$(readlink "$work/tty")
"$sim" ctl --socket "$work/own/ctl" set mcu-hangup 0
run_cmd "$ctl" -q --usb "$work/tty" info
want_status 1
"$sim" ctl --socket "$work/own/ctl" clear mcu-hangup
run_cmd "$ctl" -q --usb "$work/tty" info
want_status 0
want_line out '^mcu version: V00.02.06$'
kill -TERM "$spid"
wait "$spid"
status=$?
last="serve --ctl"
want_status 0
grep -q "^melvo-sim: control: MELVO_SIM_CTL=$work/own/ctl melvo-sim ctl show$" "$work/serve.err" ||
    fail "serve does not name its control socket"
grep -q "^melvo-sim: the MCU is plugged in again, on /dev/pts/[0-9]*$" "$work/serve.err" ||
    fail "serve does not say where the MCU is again"
[ ! -e "$work/own/ctl" ] || fail "the control socket is left behind"
[ ! -e "$work/tty" ] || fail "the link is left behind (was $old)"

# serve without --ctl: a fresh private directory, removed at exit. The last
# server's lines go first: the new one opens its file in the background.
rm -f "$work/serve.out" "$work/serve.err"
"$sim" serve >"$work/serve.out" 2>"$work/serve.err" &
spid=$!
i=0
while ! grep -q MELVO_SIM_CTL "$work/serve.err" 2>/dev/null && [ $i -lt 400 ]; do i=$((i + 1)); sleep 0.05; done
sock=$(sed -n 's/^melvo-sim: control: MELVO_SIM_CTL=\(.*\) melvo-sim ctl show$/\1/p' "$work/serve.err")
[ "$(stat -c %a "$(dirname "$sock")")" = 700 ] || fail "serve's control directory is not mode 700"
run_cmd env MELVO_SIM_CTL="$sock" "$sim" ctl set reg 0x100 7
want_status 0
kill -TERM "$spid"
wait "$spid"
[ ! -e "$(dirname "$sock")" ] || fail "serve's control directory is left behind"

# A symlink that another user planted in a directory all may write to
# (sticky, as /tmp is) is not followed, though it leads to a directory of
# the user's own: its owner could make it lead elsewhere at any time.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
    mkdir "$work/sticky" && chmod 1777 "$work/sticky" && chmod 711 "$work"
    setpriv --reuid 65534 --regid 65534 --clear-groups ln -s "$work/own" "$work/sticky/planted"
    run_cmd "$sim" serve --ctl "$work/sticky/planted/ctl"
    want_status 1
    want_empty out
    want_text err "melvo-sim: cannot serve the board's control on $work/sticky/planted/ctl: $work/sticky/planted is a symlink of uid 65534, neither yours nor root's"
    # ctl talks to no socket that another user serves (reached through a
    # symlink of theirs, say).
    setpriv --reuid 65534 --regid 65534 --clear-groups /usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(1)
open(sys.argv[2], "w").close()
time.sleep(30)' "$work/sticky/theirs" "$work/sticky/listening" &
    theirs=$!
    wait_for "$work/sticky/listening"
    run_cmd "$sim" ctl --socket "$work/sticky/theirs" show
    want_status 1
    want_empty out
    want_text err "melvo-sim: ctl: the socket at $work/sticky/theirs is served by uid 65534, neither you nor root; not talking to it"
    kill "$theirs"
    chmod 700 "$work"
else
    echo "melvo_sim_ctl: not root: the planted symlink check is skipped"
fi

# ---------------------------------------------------------------- clients that stall
# A client that sends show after show and never reads the answers, held
# for a minute (its socket full both ways: "$2" names the file made then).
cat >"$work/stall.py" <<'EOF'
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.setblocking(False)
try:
    while True:
        s.send(b"show\n" * 1000)
except BlockingIOError:
    pass
open(sys.argv[2], "w").close()
time.sleep(60)
EOF
# stall SOCKET: the client started; its pid in $stall once its socket is full.
stall() {
    rm -f "$work/stalled"
    /usr/bin/python3 "$work/stall.py" "$1" "$work/stalled" &
    stall=$!
    wait_for "$work/stalled"
}
# Each stop signal ends serve while the client stalls; others are answered
# meanwhile. (A background job starts with SIGINT ignored: env gives it
# back.)
for sig in TERM INT HUP; do
    rm -f "$work/own/ctl"
    env --default-signal=INT "$sim" serve --ctl "$work/own/ctl" >/dev/null 2>&1 &
    spid=$!
    i=0
    while [ ! -S "$work/own/ctl" ] && [ $i -lt 400 ]; do i=$((i + 1)); sleep 0.05; done
    stall "$work/own/ctl"
    run_cmd "$sim" ctl --socket "$work/own/ctl" set reg 0x10 1
    want_status 0
    kill -"$sig" "$spid"
    last="serve stopped by SIG$sig while a client stalls"
    wait_gone "$spid" || { fail "it is still running"; kill -KILL "$spid"; }
    wait "$spid"
    status=$?
    want_status 0
    kill "$stall"
done
# run too: its program ends at the signal, and run with it.
rm -f "$work/stalled"
"$sim" run -- sh -c '/usr/bin/python3 "$0" "$MELVO_SIM_CTL" "$1" & exec sleep 60' "$work/stall.py" "$work/stalled" \
    >/dev/null 2>&1 &
rpid=$!
wait_for "$work/stalled"
kill -TERM "$rpid"
last="run stopped by SIGTERM while a client stalls"
wait_gone "$rpid" || { fail "it is still running"; kill -KILL "$rpid"; }
wait "$rpid"
status=$?
want_status 143

# A server killed outright leaves its socket: the next takes it over.
"$sim" serve --ctl "$work/own/ctl" >/dev/null 2>&1 &
spid=$!
i=0
while [ ! -S "$work/own/ctl" ] && [ $i -lt 400 ]; do i=$((i + 1)); sleep 0.05; done
kill -KILL "$spid"
wait "$spid"
"$sim" serve --ctl "$work/own/ctl" >/dev/null 2>"$work/serve.err" &
spid=$!
i=0
while ! grep -q MELVO_SIM_CTL "$work/serve.err" 2>/dev/null && [ $i -lt 400 ]; do i=$((i + 1)); sleep 0.05; done
grep -q "^melvo-sim: replaced $work/own/ctl, a control socket that an earlier server left behind\$" "$work/serve.err" ||
    { last="serve after a kill -9"; fail "it does not take the socket over: $(cat "$work/serve.err")"; }
run_cmd "$sim" ctl --socket "$work/own/ctl" show
want_status 0
# ...and a live one is refused with one line.
run_cmd "$sim" serve --ctl "$work/own/ctl"
want_status 1
want_empty out
want_text err "melvo-sim: $work/own/ctl is the control socket of a running board; not replacing it (stop that server or choose another --ctl)"
kill -TERM "$spid"
wait "$spid"

# ---------------------------------------------------------------- run
# Knobs given at start are set when the program starts.
run_cmd "$sim" run --mcu-fewer 2 --reg 0x20 0x5A -- sh -c '"$0" ctl show | grep "^mcu-fewer\|^reg"' "$sim"
want_status 0
want_text out "mcu-fewer 2
reg 0x0020 0x5A"
run_cmd "$sim" run --olvex-lock 0 never -- "$ctl" --spi /dev/spidev0.0 radio setup --radio 0 --type 2 --freq 868100000
want_status 1
want_line err '^melvoctl: radio 0: the PLL did not lock within 5 attempts$'

# The table, every knob through melvoctl under run.
"$sim" run --drenn 3 -- sh "$0" "$sim" "$ctl" inside || failures=$((failures + 1))

finish melvo_sim_ctl
