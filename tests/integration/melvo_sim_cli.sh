#!/bin/sh
# melvo-sim as a user meets it: usage errors, serve --link that never harms
# what is not its own, run that passes on stop signals and leaves nothing
# behind, the board's nodes visible to stat and access, the latency option.
set -u
sim=$1
ctl=$2
. "$(dirname "$0")/cli_lib.sh"

# ---------------------------------------------------------------- usage errors
while IFS='|' read -r args line; do
    # shellcheck disable=SC2086
    run_cmd "$sim" $args
    want_status 2
    want_empty out
    want_text err "$line
Try 'melvo-sim --help'."
done <<'EOF'
|melvo-sim: no command given (serve, run, record, replay, ctl or decode)
frob|melvo-sim: unknown command 'frob' (serve, run, record, replay, ctl or decode)
decode|melvo-sim: decode: no TRACE given (melvo-sim decode TRACE)
decode a b|melvo-sim: decode: unexpected argument 'b' (one TRACE)
run ./prog|melvo-sim: run: unexpected argument './prog' (PROGRAM goes after --)
run|melvo-sim: run: no PROGRAM given (melvo-sim run [OPTIONS] -- PROGRAM [ARGS...])
run --|melvo-sim: run: no PROGRAM given after --
run --link x -- true|melvo-sim: run: unknown option '--link'
serve --tty /dev/ttyACM1|melvo-sim: serve: unknown option '--tty'
serve extra|melvo-sim: serve: unexpected argument 'extra'
serve --link|melvo-sim: --link needs a PATH
serve --temperature abc|melvo-sim: --temperature: 'abc' is not a temperature from -327 to 327
serve --temperature nan|melvo-sim: --temperature: 'nan' is not a temperature from -327 to 327
serve --temperature 400|melvo-sim: --temperature: '400' is not a temperature from -327 to 327
serve --mcu-version V00.02.060|melvo-sim: --mcu-version: 'V00.02.060' is longer than 9 characters
serve --mcu-version|melvo-sim: --mcu-version needs a TEXT
serve --version V01.00.00|melvo-sim: serve: --version prints melvo-sim's version; the MCU's firmware version is --mcu-version V01.00.00
run --version V01.00.00 -- true|melvo-sim: run: --version prints melvo-sim's version; the MCU's firmware version is --mcu-version V01.00.00
serve --latency 1ms|melvo-sim: --latency: '1ms' is not a number of microseconds from 0 to 1000000
serve --latency 1000001|melvo-sim: --latency: '1000001' is not a number of microseconds from 0 to 1000000
run --latency|melvo-sim: --latency needs a number of microseconds
EOF
run_cmd "$sim" --help
want_status 0
want_line out '^usage: melvo-sim serve'
want_empty err
run_cmd "$sim" run --help
want_status 0
want_line out '^usage: melvo-sim serve'
version=$(sed -n 's/^project(melvo VERSION \([0-9.]*\) .*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")
for args in "--version" "serve --version" "run --version -- true"; do
    # shellcheck disable=SC2086
    run_cmd "$sim" $args
    want_status 0
    want_text out "melvo-sim $version"
    want_empty err
done
# Output that does not reach standard output is a failure.
if [ -w /dev/full ]; then
    "$sim" --help >/dev/full 2>"$work/err"
    status=$?
    last="melvo-sim --help >/dev/full"
    : >"$work/out"
    want_status 1
    want_text err "melvo-sim: write error: No space left on device"
    timeout 10 "$sim" serve >/dev/full 2>"$work/err"
    status=$?
    last="melvo-sim serve >/dev/full"
    want_status 1
    want_text err "melvo-sim: write error: No space left on device"
fi

# ---------------------------------------------------------------- serve --link
# serve_bg ARGS...: a server in the background; its pid in $spid.
serve_bg() {
    rm -f "$work/serve.out" "$work/serve.err"
    "$sim" serve "$@" >"$work/serve.out" 2>"$work/serve.err" &
    spid=$!
}
stop_bg() {
    kill -TERM "$spid"
    wait "$spid"
    status=$?
    cp "$work/serve.out" "$work/out"
    cp "$work/serve.err" "$work/err"
    last="serve $*"
}

# What is at the path is not the server's: refused, left as it was.
echo "keep me" >"$work/file"
run_cmd "$sim" serve --link "$work/file"
want_status 1
want_empty out
want_text err "melvo-sim: $work/file already exists; not replacing it (remove it or choose another --link)"
[ "$(cat "$work/file")" = "keep me" ] && [ ! -L "$work/file" ] || fail "$work/file was changed"
ln -s /etc/hostname "$work/other"
run_cmd "$sim" serve --link "$work/other"
want_status 1
[ "$(readlink "$work/other")" = /etc/hostname ] || fail "someone else's link was changed"

# The link cannot be made: a failure, not a server without its link.
run_cmd "$sim" serve --link "$work/no/such/dir/tty"
want_status 1
want_empty out
want_line err "^melvo-sim: cannot make the link $work/no/such/dir/tty to /dev/pts/[0-9]*: No such file or directory$"

# A second server on the same link is refused; the first keeps its link,
# and removes it when it stops.
serve_bg --link "$work/tty"
wait_for "$work/tty"
first=$(readlink "$work/tty")
run_cmd "$sim" serve --link "$work/tty"
want_status 1
want_empty out
want_text err "melvo-sim: $work/tty leads to $first, a pseudo-terminal in use (a running server's?); not replacing it (stop that server or choose another --link)"
[ "$(readlink "$work/tty")" = "$first" ] || fail "the second server took the first one's link"
stop_bg --link tty
want_status 0
want_text out "$first"
want_line err "^melvo-sim: serving the MCU on $first, linked from $work/tty; interrupt to stop$"
[ ! -e "$work/tty" ] && [ ! -L "$work/tty" ] || fail "the link was left behind"

# A link left by an earlier server whose pty is gone is taken over.
ln -s /dev/pts/987654 "$work/tty"
serve_bg --link "$work/tty"
i=0
while [ "$(readlink "$work/tty")" = /dev/pts/987654 ] && [ $i -lt 100 ]; do i=$((i + 1)); sleep 0.05; done
stop_bg --link stale
want_status 0
want_line err "^melvo-sim: replaced $work/tty, a link to /dev/pts/987654 that an earlier server left behind$"
[ ! -e "$work/tty" ] && [ ! -L "$work/tty" ] || fail "the taken-over link was left behind"

# The link of a server that was killed (no chance to remove it) is taken
# over by the next one, though its pty may get the same number.
serve_bg --link "$work/tty"
wait_for "$work/tty"
dead=$(readlink "$work/tty")
kill -KILL "$spid"
wait "$spid" 2>/dev/null
serve_bg --link "$work/tty"
i=0
while ! grep -q '^melvo-sim: serving' "$work/serve.err" 2>/dev/null && [ $i -lt 100 ]; do i=$((i + 1)); sleep 0.05; done
stop_bg --link after-kill
# Another program on the machine (a test of another build, say) may take the
# dead server's pty number meanwhile; the link then leads to a live pty and
# is rightly refused, and this run cannot show the take-over.
if [ -e "$dead" ] && ! grep -q '^melvo-sim: replaced' "$work/serve.err"; then
    echo "note: another program took $dead before the second server started; the take-over is not shown this run"
    rm -f "$work/tty"
else
    want_status 0
    want_line err "^melvo-sim: replaced $work/tty, a link to $dead that an earlier server left behind$"
    [ ! -e "$work/tty" ] && [ ! -L "$work/tty" ] || fail "the taken-over link was left behind"
fi

# A link that no longer leads to this server's pty is not removed at stop.
serve_bg --link "$work/tty"
wait_for "$work/tty"
rm "$work/tty"
ln -s /etc/hostname "$work/tty"
stop_bg --link moved
want_status 0
want_line err "^melvo-sim: $work/tty no longer leads to /dev/pts/[0-9]*; left as it is$"
[ "$(readlink "$work/tty")" = /etc/hostname ] || fail "a link that is not the server's was removed"
rm "$work/tty"

# --verbose logs each request and answer.
serve_bg --verbose --link "$work/tty"
wait_for "$work/tty"
"$ctl" --usb "$work/tty" info >/dev/null 2>&1 || fail "melvoctl info over the served tty"
stop_bg --verbose
want_line err '^melvo-sim: > REQ_PING id 0x[0-9a-f][0-9a-f]$'
want_line err '^melvo-sim: < ACK_PING id 0x[0-9a-f][0-9a-f]: version V00.02.06, identity 4D454C56 00000001 00000002$'
want_line err '^melvo-sim: < ACK_GET_STATUS id 0x[0-9a-f][0-9a-f]: time [0-9]* ms, temperature 25.00 C$'
want_line err '^melvo-sim: > REQ_WRITE_GPIO id 0x[0-9a-f][0-9a-f]: port 0, pin 1, value 1$'
want_line err '^melvo-sim: < ACK_WRITE_GPIO id 0x[0-9a-f][0-9a-f]: GPIO status 0 (done)$'
no_line err '(4 bytes)'
# --mcu-version sets what the MCU reports.
serve_bg --verbose --mcu-version V01.00.00 --link "$work/tty"
wait_for "$work/tty"
"$ctl" -q --usb "$work/tty" info >"$work/info.out" 2>&1
stop_bg --mcu-version
grep -qx 'mcu version: V01.00.00' "$work/info.out" || fail "--mcu-version: $(cat "$work/info.out")"

# ---------------------------------------------------------------- run
mkdir "$work/tmp"
export TMPDIR="$work/tmp"

run_cmd "$sim" run -- sh -c 'echo out; echo err >&2; exit 3'
want_status 3
want_text out out
want_text err err
# The program is told the board's port and nodes, a name left in the
# environment by someone else replaced.
run_cmd env MELVO_SIM_I2C=/dev/i2c-7 "$sim" run --tty /dev/ttyACM1 -- sh -c 'echo "$MELVO_SIM_TTY $MELVO_SIM_SPI $MELVO_SIM_I2C"'
want_status 0
want_text out "/dev/ttyACM1 /dev/spidev0.0 /dev/i2c-1"
run_cmd "$sim" run -- "$work/no-such-program"
want_status 127
want_text err "melvo-sim: cannot run $work/no-such-program: No such file or directory"

# Stop signals reach the program; melvo-sim waits for it and exits with its
# status, leaving no program behind.
# A background job of a shell starts with SIGINT ignored; env gives the
# program its default back, as it has when run from a terminal. The pid is
# written only once the default is back: a signal sent before would be lost.
for case in TERM:143 HUP:129 INT:130; do
    sig=${case%:*}
    rm -f "$work/pid"
    "$sim" run -- env --default-signal=INT sh -c "echo \$\$ >'$work/pid.tmp'; mv '$work/pid.tmp' '$work/pid'
        exec sleep 30" \
        >"$work/out" 2>"$work/err" &
    rpid=$!
    wait_for "$work/pid"
    kill -"$sig" "$rpid"
    wait "$rpid"
    status=$?
    last="run (SIG$sig) -- sleep 30"
    want_status "${case#*:}"
    if kill -0 "$(cat "$work/pid")" 2>/dev/null; then
        fail "the program outlived melvo-sim"
        kill "$(cat "$work/pid")"
    fi
done
"$sim" run -- sh -c "trap 'echo stopping; exit 7' TERM; touch '$work/ready'; while :; do sleep 0.05; done" \
    >"$work/out" 2>"$work/err" &
rpid=$!
wait_for "$work/ready"
kill -TERM "$rpid"
wait "$rpid"
status=$?
last="run (SIGTERM) -- a program that stops on its own terms"
want_status 7
want_text out stopping

# The board's nodes are there for stat, test and access, as character
# devices; the board's undeclared devices are absent; other paths as they are.
run_cmd "$sim" run --spi /dev/spidev1.0 -- sh -c '
    test -c /dev/spidev1.0 && echo "spi: character device"
    test -c /dev/ttyACM0 && test -r /dev/ttyACM0 && test -w /dev/ttyACM0 && echo "tty: character device"
    test -e /dev/spidev0.0 || echo "spidev0.0: absent"
    test -c /dev/i2c-1 && echo "i2c-1: character device"
    test -e /dev/i2c-2 || echo "i2c-2: absent"
    test -d /tmp && echo "/tmp: directory"
    ls -l /dev/spidev1.0'
want_status 0
want_line out '^spi: character device$'
want_line out '^tty: character device$'
want_line out '^spidev0.0: absent$'
want_line out '^i2c-1: character device$'
want_line out '^i2c-2: absent$'
want_line out '^/tmp: directory$'
want_line out '^crw-rw-rw- .* 153, *16 .* /dev/spidev1.0$'
want_empty err

# Listings of /dev show the board's nodes (and not the devices it lacks), as
# a program that looks for its port by listing finds them.
run_cmd "$sim" run --spi /dev/spidev1.0 -- sh -c 'ls -d /dev/spidev* /dev/ttyACM* /dev/i2c-*; ls /dev | grep -c "^spidev1.0$"'
want_status 0
want_text out "/dev/i2c-1
/dev/spidev0.1
/dev/spidev1.0
/dev/ttyACM0
1"
if command -v python3 >/dev/null 2>&1; then
    run_cmd "$sim" run -- python3 -c 'import glob, os; print(sorted(glob.glob("/dev/spidev*")), "ttyACM0" in os.listdir("/dev"))'
    want_status 0
    want_text out "['/dev/spidev0.0', '/dev/spidev0.1'] True"
fi

# Nothing is left behind: the board's socket and its directory are gone.
[ -z "$(ls -A "$work/tmp")" ] || { last=run; fail "left in TMPDIR: $(ls -A "$work/tmp")"; }

# reg write goes in bulk mode, one MULTIPLE_SPI request for all its
# registers, or with --single one request per register.
for mode in bulk single; do
    flag=
    [ $mode = single ] && flag=--single
    "$sim" serve --verbose --link "$work/tty" >/dev/null 2>"$work/serve.err" &
    spid=$!
    wait_for "$work/tty"
    run_cmd "$ctl" -q --usb "$work/tty" reg write 0x40 1 2 3 $flag
    kill "$spid"
    wait "$spid"
    want_status 0
    want_text out "wrote 3 registers from 0x0040"
    requests=$(grep -c '^melvo-sim: > REQ_MULTIPLE_SPI ' "$work/serve.err")
    [ "$requests" -eq "$([ $mode = bulk ] && echo 1 || echo 3)" ] || fail "$mode: $requests MULTIPLE_SPI requests"
    if [ $mode = bulk ]; then
        grep -q '^melvo-sim: > REQ_MULTIPLE_SPI id 0x[0-9a-f]*, 3 records: \[[0-9]*\] concentrator write 0x0040 = 01; \[[0-9]*\] concentrator write 0x0041 = 02; \[[0-9]*\] concentrator write 0x0042 = 03$' "$work/serve.err" ||
            fail "bulk: the records are not decoded"
        grep -q '^melvo-sim: < ACK_MULTIPLE_SPI id 0x[0-9a-f]*, 3 records: \[[0-9]*\] SPI_STATUS_OK; \[[0-9]*\] SPI_STATUS_OK; \[[0-9]*\] SPI_STATUS_OK$' "$work/serve.err" ||
            fail "bulk: the acknowledge records are not decoded"
    fi
done

# --latency holds every acknowledge: a command of N exchanges takes at least
# N times as long (a lower bound, whatever the machine's speed).
"$sim" serve --verbose --link "$work/tty" >/dev/null 2>"$work/serve.err" &
spid=$!
wait_for "$work/tty"
"$ctl" --usb "$work/tty" info >/dev/null 2>&1
kill "$spid"
wait "$spid"
exchanges=$(grep -c '^melvo-sim: <' "$work/serve.err")
t0=$(date +%s%N)
run_cmd "$sim" run --latency 100000 -- "$ctl" --usb /dev/ttyACM0 info
t1=$(date +%s%N)
want_status 0
[ $(((t1 - t0) / 1000)) -ge $((exchanges * 100000)) ] ||
    fail "$exchanges exchanges at 100 ms each took $(((t1 - t0) / 1000000)) ms"

# ---------------------------------------------------------------- temporary directories
# serve, run and record keep their sockets in a directory melvo-sim.XXXXXX
# in the temporary directory: a signal that ends them removes it. One
# killed outright leaves it; the next to start removes it, never a live
# one's.
mkdir "$work/temp"
"$sim" serve --link "$work/real" >/dev/null 2>&1 &
real=$!
wait_for "$work/real"
# The signal | the socket there once it has started | the command.
while IFS='|' read -r sig sock args; do
    # shellcheck disable=SC2086
    TMPDIR=$work/temp "$sim" $args >/dev/null 2>&1 &
    pid=$!
    i=0
    while ! ls "$work"/temp/melvo-sim.*/"$sock" >/dev/null 2>&1 && [ $i -lt 400 ]; do i=$((i + 1)); sleep 0.05; done
    kill -"$sig" "$pid"
    wait "$pid"
    last="$args ended by SIG$sig"
    [ -z "$(ls -A "$work/temp")" ] || fail "it left $(ls -A "$work/temp")"
done <<EOF
USR1|ctl|serve
ALRM|ctl|run -- sleep 300
USR2|board|record --tty $work/real --out $work/stopped.trace -- sleep 300
TERM|ctl|serve
EOF
TMPDIR=$work/temp "$sim" serve >/dev/null 2>&1 &
dead=$!
i=0
while ! ls "$work"/temp/melvo-sim.*/ctl >/dev/null 2>&1 && [ $i -lt 400 ]; do i=$((i + 1)); sleep 0.05; done
dead_dir=$(ls "$work/temp")
kill -KILL "$dead"
wait "$dead"
TMPDIR=$work/temp "$sim" serve >/dev/null 2>&1 &
live=$!
i=0
while [ "$(ls "$work"/temp/melvo-sim.*/ctl 2>/dev/null | grep -vc "$dead_dir")" -eq 0 ] && [ $i -lt 400 ]; do
    i=$((i + 1))
    sleep 0.05
done
live_dir=$(ls "$work/temp" | grep -v "$dead_dir")
run_cmd env TMPDIR="$work/temp" "$sim" run -- true
want_status 0
[ "$(ls "$work/temp")" = "$live_dir" ] || fail "after a kill -9 the temporary directory holds $(ls "$work/temp"), not $live_dir alone"
kill -TERM "$live" "$real"
wait "$live" "$real"

# ---------------------------------------------------------------- a test script's leftovers
# A script of these tests ends all it started however it ends: exiting on a
# failure, stopped by a signal, or killed outright (a test runner's
# time-out): neither the server nor the sleep it left in the background
# outlives it.
lib=$(cd "$(dirname "$0")" && pwd)/cli_lib.sh
cat >"$work/stray.sh" <<EOF
. "$lib"
"\$1" serve >/dev/null 2>&1 &
echo \$! >"\$2.serve"
sleep 300 &
echo \$! >"\$2.sleep"
touch "\$2.ready"
[ "\$3" = exit ] && exit 1
sleep 300 &
wait \$!
EOF
for way in exit TERM KILL; do
    rm -f "$work/stray.ready"
    env -u MELVO_TEST_GROUP -u MELVO_TEST_STARTER sh "$work/stray.sh" "$sim" "$work/stray" "$way" &
    stray=$!
    wait_for "$work/stray.ready"
    [ "$way" = exit ] || kill -"$way" "$stray"
    wait "$stray"
    last="a test script ended by $way"
    for what in serve sleep; do
        wait_gone "$(cat "$work/stray.$what")" || fail "its $what outlived it"
    done
done

finish "melvo-sim command line"
