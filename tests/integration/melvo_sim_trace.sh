#!/bin/sh
# melvo-sim record and replay. A virtual board stands in for the real one:
# `melvo-sim serve --link` is the MCU's serial port, and for the spidev and
# i2c-dev nodes record runs under `melvo-sim run`, whose board in another
# process answers them. Each trace is then replayed with the same command
# (same output, exit 0), with a changed one (the mismatch at its event,
# exit 1), and cut short, of another version, with a corrupt line. The relay
# is stopped by signals and its port hangs up under it.
set -u
sim=$1
ctl=$2
. "$(dirname "$0")/cli_lib.sh"
command -v jq >/dev/null 2>&1 || { echo "jq not found: skipping"; exit 0; }

# ---------------------------------------------------------------- usage errors
while IFS='|' read -r args line; do
    # shellcheck disable=SC2086
    run_cmd "$sim" $args
    want_status 2
    want_empty out
    want_text err "$line
Try 'melvo-sim --help'."
done <<'EOF'
record -- true|melvo-sim: record: no --out TRACE given
record --out t.trace|melvo-sim: record: no PROGRAM given (melvo-sim record [--tty PATH] [--spi PATH]... [--i2c PATH]... --out TRACE -- PROGRAM [ARGS...])
record --out t.trace --|melvo-sim: record: no PROGRAM given after --
record --out t.trace ./prog|melvo-sim: record: unexpected argument './prog' (PROGRAM goes after --)
record --out|melvo-sim: --out needs a TRACE file
record --tty|melvo-sim: --tty needs a PATH
record --spi dev/spidev0.0 --out t -- true|melvo-sim: record: --spi: 'dev/spidev0.0' is not an absolute path
record --tty /dev/ttyACM0 --tty /dev/ttyACM1 --out t -- true|melvo-sim: record: --tty given twice ('/dev/ttyACM1')
record --spi /dev/spidev0.0 --spi /dev/spidev0.0 --out t -- true|melvo-sim: record: '/dev/spidev0.0' is named twice
record --strict --out t -- true|melvo-sim: record: unknown option '--strict'
replay|melvo-sim: replay: no TRACE given (melvo-sim replay TRACE [--strict] [--check] -- PROGRAM [ARGS...])
replay t.trace|melvo-sim: replay: no PROGRAM given (melvo-sim replay TRACE [--strict] [--check] -- PROGRAM [ARGS...])
replay t.trace --|melvo-sim: replay: no PROGRAM given after --
replay a b -- true|melvo-sim: replay: unexpected argument 'b' (one TRACE; PROGRAM goes after --)
replay t.trace --out x -- true|melvo-sim: replay: unknown option '--out'
EOF
run_cmd "$sim" --help
want_line out '^       melvo-sim record \[--tty PATH\] \[--spi PATH\]\.\.\. \[--i2c PATH\]\.\.\. --out TRACE$'
want_line out '^       melvo-sim replay TRACE \[--strict\] \[--check\] -- PROGRAM \[ARGS\.\.\.\]$'
run_cmd "$sim" replay --help
want_status 0
want_line out '^usage: melvo-sim serve'

# ---------------------------------------------------------------- the "real" board
link=$work/ttyACM0
"$sim" serve --link "$link" >"$work/serve.out" 2>"$work/serve.err" &
spid=$!
wait_for "$link"

# record_ok NAME COMMAND...: records COMMAND on the board's port into
# $work/NAME.trace; its output kept in $work/NAME.out and .err.
record_ok() {
    name=$1
    shift
    run_cmd "$sim" record --tty "$link" --out "$work/$name.trace" -- "$@"
    want_status 0
    cp "$work/out" "$work/$name.out"
    cp "$work/err" "$work/$name.err"
}
# replay_same NAME COMMAND...: the trace replayed with the command recorded.
replay_same() {
    name=$1
    shift
    run_cmd "$sim" replay "$work/$name.trace" --check -- "$@"
    want_status 0
    cmp -s "$work/out" "$work/$name.out" || fail "stdout is not the recorded run's"
    no_line err '^melvo-sim'
}

record_ok info "$ctl" --usb "$link" info
want_line out '^mcu version: V00.02.06$'
replay_same info "$ctl" --usb "$link" info
# The library's lines come from the recorded answers too.
cmp -s "$work/err" "$work/info.err" || fail "stderr is not the recorded run's"
# replay closes all it opened (the pty's ends, the wake pipe): nothing but
# what it was given is left open at its exit, whether the program
# matched or not. Skipped where valgrind cannot run the build (a sanitizer's).
if command -v valgrind >/dev/null && valgrind -q "$sim" --version >/dev/null 2>&1; then
    for program in "$ctl --usb $link info" "$ctl --usb $link reg read 0x10"; do
        # shellcheck disable=SC2086
        run_cmd valgrind -q --track-fds=yes --child-silent-after-fork=yes --log-file="$work/fds" \
            "$sim" replay "$work/info.trace" -- $program
        # Each descriptor open at exit is a block "Open ..." whose next line
        # says where it came from: only those of replay's parent may be left.
        left=$(awk '/== Open / { head = $0; getline; if ($0 !~ /<inherited from parent>/) print head }' "$work/fds")
        [ -z "$left" ] || fail "replay leaves descriptors open: $left"
    done
else
    echo "melvo_sim_trace: no valgrind for this build: the descriptor check is skipped"
fi

bulk="$ctl -q --usb $link reg write 0x100 1 2 3 4 5 && $ctl -q --usb $link reg read 0x100 --count 5"
record_ok bulk sh -c "$bulk"
want_line out '^0x0100: 01 02 03 04 05$'
replay_same bulk sh -c "$bulk"
# With --strict the answers keep their recorded delays.
run_cmd "$sim" replay "$work/bulk.trace" --strict --check -- sh -c "$bulk"
want_status 0
cmp -s "$work/out" "$work/bulk.out" || fail "stdout is not the recorded run's"

# --strict holds each answer its recorded delay: a board that took 40 ms
# an acknowledge takes as long again; without --strict it answers at once.
"$sim" serve --latency 40000 --link "$work/late" >/dev/null 2>&1 &
late=$!
wait_for "$work/late"
run_cmd "$sim" record --tty "$work/late" --out "$work/late.trace" -- "$ctl" -q --usb "$work/late" info
want_status 0
kill -TERM $late
wait $late
# Each acknowledge's first chunk follows a request's last one.
acks=$(jq -s '. as $e | [range(2; length) | select($e[.].dir == "rx" and $e[. - 1].dir == "tx")] | length' \
    "$work/late.trace")
ms() { echo $(($(date +%s%N) / 1000000)); }
t0=$(ms)
run_cmd "$sim" replay "$work/late.trace" --strict --check -- "$ctl" -q --usb "$work/late" info
t1=$(ms)
want_status 0
[ $((t1 - t0)) -ge $((acks * 40)) ] || fail "--strict replay took $((t1 - t0)) ms, less than $acks acknowledges of 40 ms"
run_cmd "$sim" replay "$work/late.trace" --check -- "$ctl" -q --usb "$work/late" info
t2=$(ms)
want_status 0
[ $((t2 - t1)) -lt $((t1 - t0)) ] || fail "replay without --strict took $((t2 - t1)) ms, no less than with it"

kesto="$ctl -q --usb $link kesto lbt --freq 868100000 --scan-time 128 --threshold -80"
record_ok kesto sh -c "$kesto"
replay_same kesto sh -c "$kesto"

# Every line is one JSON object: a short script reads the trace.
last="jq on the trace"
jq -e -s '.[0].melvo_trace == 1 and (.[-1].end == true) and ([.[1:-1][] | select(.dir == null)] | length == 0)' \
    "$work/bulk.trace" >/dev/null || fail "the bulk trace does not read as documented"

# ---------------------------------------------------------------- mismatches
# The bulk write with one byte changed: stopped at the event that brought
# the REQ_MULTIPLE_SPI request, with the byte marked.
# The chunks fall as the reads did: cut the host's bytes into requests to
# find the bulk request's number k and the event n of its first byte.
stream=$(jq -r -s '[.[] | select(.dir == "tx") | .data] | add' "$work/bulk.trace")
k=0
off=0
while [ -n "$stream" ]; do
    k=$((k + 1))
    [ "$(printf %s "$stream" | cut -c7-8)" = 06 ] && break
    size=$((0x$(printf %s "$stream" | cut -c3-6)))
    off=$((off + 8 + 2 * size))
    stream=$(printf %s "$stream" | cut -c$((9 + 2 * size))-)
done
n=$(jq -r 'select(.dir == "tx") | "\(.n) \(.data | length)"' "$work/bulk.trace" |
    awk -v off=$off '{ if (sum + $2 > off) { print $1; exit } sum += $2 }')
run_cmd "$sim" replay "$work/bulk.trace" -- "$ctl" -q --usb "$link" reg write 0x100 1 2 3 4 6
want_status 1
want_line err "^melvo-sim: replay: mismatch at event $n (line $((n + 1)) of $work/bulk.trace), request $k on $link (REQ_MULTIPLE_SPI): the payload differs at byte 48\$"
want_line err '^  expected (49 bytes): .* 81 04 05$'
want_line err '^  received (49 bytes): .* 81 04 06$'
want_line err '^ *\^\^ byte 48$'
want_line err "^melvo-sim: replay: the program's link to the board is stopped\$"
want_line err '^melvoctl: bulk write from 0x0100 failed$'
# One more register: the same type, a longer request.
run_cmd "$sim" replay "$work/bulk.trace" -- "$ctl" -q --usb "$link" reg write 0x100 1 2 3 4 5 6
want_status 1
want_line err "^melvo-sim: replay: mismatch at event $n (line $((n + 1)) of $work/bulk.trace), request $k on $link (REQ_MULTIPLE_SPI): the length differs (expected 49 bytes, received 58)\$"
# A program that asks for more than the trace holds.
run_cmd "$sim" replay "$work/info.trace" -- sh -c "$ctl -q --usb $link info && $ctl -q --usb $link info"
want_status 1
want_line err "^melvo-sim: replay: request [0-9]* on $link (REQ_PING) goes past the end of the trace"

# Another request id is no difference.
sed '0,/"dir":"tx","data":"../s//"dir":"tx","data":"7f/' "$work/info.trace" >"$work/id.trace"
last="sed of the first request id"
grep -q '"dir":"tx","data":"7f000000"' "$work/id.trace" || fail "the first request's id was not changed"
run_cmd "$sim" replay "$work/id.trace" --check -- "$ctl" --usb "$link" info
want_status 0

# --check: every recorded request must be sent; without it, a note.
run_cmd "$sim" replay "$work/bulk.trace" --check -- "$ctl" -q --usb "$link" reg write 0x100 1 2 3 4 5
want_status 1
want_line err "^melvo-sim: replay --check: the program sent [0-9]* of the [0-9]* recorded requests on $link; the next was REQ_PING at event [0-9]* (line [0-9]*)\$"
run_cmd "$sim" replay "$work/bulk.trace" -- "$ctl" -q --usb "$link" reg write 0x100 1 2 3 4 5
want_status 0
want_line err "^melvo-sim: replay: the program sent [0-9]* of the [0-9]* recorded requests on $link"

# ---------------------------------------------------------------- traces that are not whole
total=$(wc -l <"$work/info.trace")
head -n $((total - 8)) "$work/info.trace" >"$work/cut.trace"
run_cmd "$sim" replay "$work/cut.trace" -- "$ctl" -q --usb "$link" info
want_status 1
want_line err "^melvo-sim: replay: $work/cut.trace has no end line (cut short?); replaying its $((total - 9)) event(s)\$"
want_line err 'goes past the end of the trace'

bytes=$(wc -c <"$work/info.trace")
head -c $((bytes - 20)) "$work/info.trace" >"$work/mid.trace"
run_cmd "$sim" replay "$work/mid.trace" -- sh -c "touch $work/ran"
want_status 1
want_text err "melvo-sim: replay: $work/mid.trace: line $total: cut short (no newline at its end)"
[ ! -e "$work/ran" ] || fail "the program ran on a trace that cannot be read"

sed '1s/"melvo_trace":1/"melvo_trace":2/' "$work/info.trace" >"$work/v2.trace"
run_cmd "$sim" replay "$work/v2.trace" -- true
want_status 1
want_text err "melvo-sim: replay: $work/v2.trace: trace format version 2; this melvo-sim reads version 1"

sed '5s/.*/{"n":4,"t":0.1,"dev":/' "$work/info.trace" >"$work/bad.trace"
run_cmd "$sim" replay "$work/bad.trace" -- true
want_status 1
want_text err "melvo-sim: replay: $work/bad.trace: line 5: not a JSON object: a value expected at column 22"
sed '5s/"data":"[0-9a-f]*"/"data":"zz"/' "$work/info.trace" >"$work/bad.trace"
run_cmd "$sim" replay "$work/bad.trace" -- true
want_status 1
want_text err "melvo-sim: replay: $work/bad.trace: line 5: \"data\" is not a string of hex byte pairs"
run_cmd "$sim" replay "$work/none.trace" -- true
want_status 1
want_text err "melvo-sim: replay: cannot open $work/none.trace: No such file or directory"

# A trace is never written over.
run_cmd "$sim" record --tty "$link" --out "$work/info.trace" -- true
want_status 1
want_text err "melvo-sim: record: $work/info.trace already exists; not replacing it"
run_cmd "$sim" record --tty "$work/nothing" --out "$work/no.trace" -- true
want_status 1
want_text err "melvo-sim: record: cannot open the MCU's serial port $work/nothing: No such file or directory"
[ ! -e "$work/no.trace" ] || fail "a failed record left its trace behind"

# A tty path that is not a terminal (a regular file, a directory) is no
# MCU port: refused before the program starts, and nothing is left.
printf 'not a board' >"$work/plain"
mkdir "$work/adir"
for tty in "$work/plain" "$work/adir"; do
    run_cmd "$sim" record --tty "$tty" --out "$work/file.trace" -- sh -c "touch $work/ran"
    want_status 1
    want_empty out
    case $tty in
        */plain) want_text err "melvo-sim: record: $tty is not a terminal, so not the MCU's serial port" ;;
        *) want_text err "melvo-sim: record: cannot open the MCU's serial port $tty: Is a directory" ;;
    esac
    [ ! -e "$work/ran" ] || fail "the program ran"
    [ -z "$(ls "$work" | grep '^file\.trace')" ] || fail "a refused record left $(ls "$work" | grep '^file\.trace')"
done

# The trace gets its name only once whole: while recording, it is
# TRACE.partial beside it; a name that exists meanwhile is never replaced.
"$sim" record --tty "$link" --out "$work/grow.trace" -- sh -c "$ctl -q --usb $link info >/dev/null; sleep 1" \
    >/dev/null 2>&1 &
rpid=$!
i=0
while ! grep -q '"dir":"rx"' "$work/grow.trace.partial" 2>/dev/null && [ $i -lt 400 ]; do i=$((i + 1)); sleep 0.05; done
last="record in progress"
[ ! -e "$work/grow.trace" ] || fail "the trace has its name before it is whole"
wait $rpid
last="record done"
[ ! -e "$work/grow.trace.partial" ] || fail "the partial file is left"
jq -e -s '.[-1].end == true' "$work/grow.trace" >/dev/null || fail "the named trace has no end line"

# A header that names a node twice is refused as record refuses it.
sed '1s#"spi":\[\]#"spi":["/dev/spidev0.0","/dev/spidev0.0"]#' "$work/info.trace" >"$work/twice.trace"
run_cmd "$sim" replay "$work/twice.trace" -- sh -c "touch $work/ran"
want_status 1
want_text err "melvo-sim: replay: $work/twice.trace: the header names '/dev/spidev0.0' twice"
[ ! -e "$work/ran" ] || fail "the program ran on a trace that names a node twice"

# melvoctl without --usb under replay finds the trace's own port.
run_cmd "$sim" replay "$work/info.trace" --check -- "$ctl" info
want_status 0
cmp -s "$work/out" "$work/info.out" || fail "stdout is not the recorded run's"
want_line err "^melvoctl: no --usb or --spi given: using the board of melvo-sim replay's trace ($link)\$"

# After a mismatch the program and everything it started end: SIGTERM after
# the grace, so nothing outlives replay (or holds its pipes).
t0=$(date +%s)
run_cmd "$sim" replay "$work/info.trace" -- sh -c "$ctl -q --usb $link reg read 0; sleep 30 & echo \$! >'$work/orphan'; wait"
t1=$(date +%s)
want_status 1
want_line err '^melvo-sim: replay: mismatch at event'
[ $((t1 - t0)) -lt 20 ] || fail "replay took $((t1 - t0)) s: it waited for what the program started"
if [ -d "/proc/$(cat "$work/orphan")" ]; then
    fail "a process the program started outlived replay"
    kill "$(cat "$work/orphan")"
fi

# ---------------------------------------------------------------- decode
# One line per request and acknowledge, with its time; the register write in
# words; the same decoder in the mismatch report.
run_cmd "$sim" decode "$work/bulk.trace"
want_status 0
want_empty err
want_line out "^trace of sh -c .*, started [0-9T:-]*Z\$"
want_line out "^+[0-9]*\.[0-9]\{6\} $link > REQ_PING id 0x[0-9a-f][0-9a-f]\$"
want_line out "^+[0-9]*\.[0-9]\{6\} $link < ACK_PING id 0x[0-9a-f][0-9a-f]: version V00.02.06, identity 4D454C56 00000001 00000002\$"
want_line out "^+[0-9]*\.[0-9]\{6\} $link > REQ_MULTIPLE_SPI id 0x[0-9a-f]*, 5 records: \[0\] concentrator write 0x0100 = 01; \[1\] concentrator write 0x0101 = 02; \[2\] concentrator write 0x0102 = 03; \[3\] concentrator write 0x0103 = 04; \[4\] concentrator write 0x0104 = 05\$"
want_line out "^+[0-9]*\.[0-9]\{6\} $link < ACK_MULTIPLE_SPI id 0x[0-9a-f]*, 1 record: \[0\] SPI_STATUS_OK, concentrator read 0x0100 x5 -> 01 02 03 04 05\$"
want_line out '^end: the program exited with status 0$'
[ "$(grep -c ' > ' "$work/out")" -eq "$(grep -c ' < ' "$work/out")" ] || fail "requests and acknowledges do not pair"
run_cmd "$sim" decode "$work/kesto.trace"
want_line out "< ACK_MULTIPLE_SPI id 0x[0-9a-f]*, 1 record: \[0\] SPI_STATUS_OK, kesto READ_REGISTER (0x1d) 0x0320 -> 4b 45 53 54 4f 20 50 52 41 4d 20 32 44 30 36\$"
want_line out "> REQ_MULTIPLE_SPI id 0x[0-9a-f]*, 1 record: \[0\] kesto LBT_START (0x9a) 0b 00 18 [0-9a-f][0-9a-f] 01\$"
run_cmd "$sim" decode "$work/mid.trace"
want_status 1
want_text err "melvo-sim: decode: $work/mid.trace: line $total: cut short (no newline at its end)"
run_cmd "$sim" replay "$work/bulk.trace" -- "$ctl" -q --usb "$link" reg write 0x100 1 2 3 4 6
want_line err '^  expected: REQ_MULTIPLE_SPI id 0x[0-9a-f]*, 5 records: .* \[4\] concentrator write 0x0104 = 05$'
want_line err '^  received: REQ_MULTIPLE_SPI id 0x[0-9a-f]*, 5 records: .* \[4\] concentrator write 0x0104 = 06$'
if [ -w /dev/full ]; then
    "$sim" decode "$work/bulk.trace" >/dev/full 2>"$work/err"
    status=$?
    last="melvo-sim decode >/dev/full"
    want_status 1
    want_text err "melvo-sim: write error: No space left on device"
fi

# ---------------------------------------------------------------- spidev and i2c-dev nodes
# record under `melvo-sim run`: its nodes are the "real" ones, answered by
# the board in the run process.
radio="$ctl --spi /dev/spidev0.0 radio setup --radio 0 --type 2 --freq 868100000"
run_cmd "$sim" run -- "$sim" record --spi /dev/spidev0.0 --out "$work/radio.trace" -- sh -c "$radio"
want_status 0
want_text out 'radio 0: set up, type 2, 868100000 Hz, PLL locked'
last="jq on the radio trace"
jq -e -s '[.[] | select(.name == "SPI_IOC_MESSAGE(1)")] | length > 10' "$work/radio.trace" >/dev/null ||
    fail "no spidev transfers recorded"
run_cmd "$sim" replay "$work/radio.trace" --check -- sh -c "$radio"
want_status 0
want_text out 'radio 0: set up, type 2, 868100000 Hz, PLL locked'
# Another frequency: the first transfer that differs is named, at its event.
n=$(jq -r 'select(.name == "SPI_IOC_MESSAGE(1)" and (.xfers[0].tx | .[0:4]) == "0182") | .n' "$work/radio.trace" | head -n 1)
run_cmd "$sim" replay "$work/radio.trace" -- "$ctl" --spi /dev/spidev0.0 radio setup --radio 0 --type 2 --freq 868300000
want_status 1
want_line err "^melvo-sim: replay: mismatch at event $n (line $((n + 1)) of $work/radio.trace), ioctl $n on /dev/spidev0.0 (SPI_IOC_MESSAGE(1)): transfer 0 tx differs\$"
want_line err '^  expected (3 bytes): 01 82 '
want_line err '^ *\^\^ byte 2$'

dac="$ctl dac --i2c /dev/i2c-1 configure"
run_cmd "$sim" run -- "$sim" record --i2c /dev/i2c-1 --out "$work/dac.trace" -- sh -c "$dac"
want_status 0
want_line out '^AD5338R at 0x0C on /dev/i2c-1: software reset'
cp "$work/out" "$work/dac.out"
last="jq on the dac trace"
jq -e -s '.[1].name == "I2C_SLAVE" and .[1].arg == 12 and .[2].name == "I2C_RDWR"' "$work/dac.trace" >/dev/null ||
    fail "the DAC's ioctls are not recorded as documented"
run_cmd "$sim" replay "$work/dac.trace" --check -- sh -c "$dac"
want_status 0
cmp -s "$work/out" "$work/dac.out" || fail "stdout is not the recorded run's"
run_cmd "$sim" replay "$work/dac.trace" -- "$ctl" dac --i2c /dev/i2c-1 --addr 0x0D configure
want_status 1
want_line err "^melvo-sim: replay: mismatch at event 1 (line 2 of $work/dac.trace), ioctl 1 on /dev/i2c-1 (I2C_SLAVE): argument differs\$"
# A trace of a gateway whose DAC is on another bus: melvoctl without --i2c
# takes the bus replay names to it, the trace's.
sed 's#/dev/i2c-1#/dev/i2c-0#g' "$work/dac.trace" >"$work/dac0.trace"
run_cmd "$sim" replay "$work/dac0.trace" --check -- "$ctl" dac configure
want_status 0
want_line err "^melvoctl: no --i2c given: using the board of melvo-sim replay's trace (/dev/i2c-0)\$"
want_line out '^AD5338R at 0x0C on /dev/i2c-0: software reset'

# All three roads in one trace, each device matched in its own order.
roads="$ctl -q --usb /dev/ttyACM0 reg write 0x20 0xAA; $ctl -q --spi /dev/spidev0.0 reg read 0x20; $ctl -q dac configure --i2c /dev/i2c-1"
run_cmd "$sim" run -- "$sim" record --tty /dev/ttyACM0 --spi /dev/spidev0.0 --i2c /dev/i2c-1 --out "$work/roads.trace" \
    -- sh -c "$roads"
want_status 0
want_line out '^0x0020: AA$'
cp "$work/out" "$work/roads.out"
run_cmd "$sim" replay "$work/roads.trace" --check -- sh -c "$roads"
want_status 0
cmp -s "$work/out" "$work/roads.out" || fail "stdout is not the recorded run's"

# A device that fails: no chip at 0x0D. The failure is recorded with its
# errno and comes back as that failure.
run_cmd "$sim" run -- "$sim" record --i2c /dev/i2c-1 --out "$work/nodac.trace" -- "$ctl" dac --addr 0x0D configure
want_status 1
cp "$work/err" "$work/nodac.err"
last="jq on the failed dac trace"
jq -e -s '[.[] | select(.result == -1 and .errno > 0)] | length > 0' "$work/nodac.trace" >/dev/null ||
    fail "no failed ioctl recorded"
run_cmd "$sim" replay "$work/nodac.trace" --check -- "$ctl" dac --addr 0x0D configure
want_status 0
want_line err '^melvoctl: no --i2c given: using the board of melvo-sim replay.s trace (/dev/i2c-1)$'
# Past the note naming the board, as the recorded run printed it.
grep -qx 'melvoctl: no --i2c given: using the real board, recorded by melvo-sim record (/dev/i2c-1)' "$work/nodac.err" ||
    fail "record does not name its board"
tail -n +2 "$work/err" >"$work/err.rest"
tail -n +2 "$work/nodac.err" >"$work/nodac.rest"
cmp -s "$work/err.rest" "$work/nodac.rest" || fail "stderr is not the recorded run's"
want_line err '^ERROR: AD5338R software reset failed$'

# The nodes' ioctls in words.
run_cmd "$sim" decode "$work/radio.trace"
want_status 0
want_line out '^+[0-9.]* /dev/spidev0.0 SPI_IOC_MESSAGE(1): len 3, 2000000 Hz, 8 bits, radio at mux 1 write 0x01 = d9: result 3$'
want_line out '^+[0-9.]* /dev/spidev0.0 SPI_IOC_WR_MAX_SPEED_HZ 2000000: result 0$'
run_cmd "$sim" decode "$work/dac.trace"
want_line out '^+[0-9.]* /dev/i2c-1 I2C_RDWR: addr 0x0c write 2 bytes 69 00: result 1$'

# ---------------------------------------------------------------- signals
# SIGTERM reaches the program; the trace is whole, with its end line.
"$sim" record --tty "$link" --out "$work/sig.trace" -- sh -c "$ctl -q --usb $link reg write 0x30 7; exec sleep 30" \
    >"$work/out" 2>"$work/err" &
rpid=$!
i=0
while ! grep -q '"dir":"rx"' "$work/sig.trace.partial" 2>/dev/null && [ $i -lt 400 ]; do i=$((i + 1)); sleep 0.05; done
sleep 0.3
kill -TERM $rpid
wait $rpid
status=$?
last="record stopped by SIGTERM"
want_status 143
jq -e -s '.[-1].end == true and .[-1].status == 143' "$work/sig.trace" >/dev/null || fail "no end line with status 143"
run_cmd "$sim" replay "$work/sig.trace" -- "$ctl" -q --usb "$link" reg write 0x30 7
want_status 0
want_text out 'wrote 1 register from 0x0030'

# SIGHUP in the middle of many exchanges: every line written is whole. (A
# background job of sh ignores SIGINT, so SIGHUP stands for it here.)
"$sim" serve --latency 2000 --link "$work/slow" >/dev/null 2>&1 &
slow=$!
wait_for "$work/slow"
"$sim" record --tty "$work/slow" --out "$work/int.trace" -- \
    "$ctl" -q --usb "$work/slow" reg write 0x1000 --single $(seq 0 254) >"$work/out" 2>"$work/err" &
rpid=$!
i=0
while ! grep -q '"dir":"rx"' "$work/int.trace.partial" 2>/dev/null && [ $i -lt 400 ]; do i=$((i + 1)); sleep 0.05; done
kill -HUP $rpid
wait $rpid
status=$?
last="record stopped by SIGHUP"
want_status 129
jq -e -s '.[-1].end == true and .[-1].status == 129' "$work/int.trace" >/dev/null || fail "no end line with status 129"
run_cmd "$sim" replay "$work/int.trace" -- true
want_status 0

# ---------------------------------------------------------------- the recorded port hangs up
"$sim" record --tty "$work/slow" --out "$work/hup.trace" -- \
    "$ctl" -q --usb "$work/slow" reg write 0x1000 --single $(seq 0 254) >"$work/hup.out" 2>"$work/hup.err" &
rpid=$!
i=0
while ! grep -q '"dir":"rx"' "$work/hup.trace.partial" 2>/dev/null && [ $i -lt 400 ]; do i=$((i + 1)); sleep 0.05; done
kill -TERM $slow
wait $slow
wait $rpid
status=$?
cp "$work/hup.out" "$work/out"
cp "$work/hup.err" "$work/err"
last="record of a port that hangs up"
want_status 1
want_line err '^ERROR: .*\(hung up\|failed to write\)'
jq -e -s '[.[] | select(.hangup == true)] | length == 1' "$work/hup.trace" >/dev/null || fail "no hang-up recorded"
# Replayed, the program meets the same hang-up at the same request.
run_cmd "$sim" replay "$work/hup.trace" --check -- \
    "$ctl" -q --usb "$work/slow" reg write 0x1000 --single $(seq 0 254)
want_status 0
cmp -s "$work/out" "$work/hup.out" || fail "stdout is not the recorded run's"
# The same register fails. (Whether its request's payload was still taken
# or refused, when the port went between its header and payload, is up to
# the pty's buffer, then as now.)
want_line err '^ERROR: .*\(hung up\|failed to write\)'
[ "$(grep -m 1 '^melvoctl:' "$work/err")" = "$(grep -m 1 '^melvoctl:' "$work/hup.err")" ] ||
    fail "the failed register is not the recorded run's: $(grep -m 1 '^melvoctl:' "$work/hup.err")"

# The port hung up after the header of a request, before its payload: the
# replay hangs up when the program has sent those bytes, and --check counts
# the unfinished request as the recorded one.
# (Request ids are not matched: these are 0.)
for line in '{"melvo_trace":1,"start":"x","tty":"LINK","spi":[],"i2c":[],"argv":["melvoctl","info"]}' \
    '{"n":1,"t":0.001,"dev":"LINK","dir":"tx","data":"00000000"}' \
    '{"n":2,"t":0.002,"dev":"LINK","dir":"rx","data":"a30015404d454c5600000001000000025630302e30322e3036"}' \
    '{"n":3,"t":0.003,"dev":"LINK","dir":"tx","data":"00000001"}' \
    '{"n":4,"t":0.004,"dev":"LINK","dir":"rx","data":"970006410000013409c4"}' \
    '{"n":5,"t":0.005,"dev":"LINK","dir":"tx","data":"00000304"}' \
    '{"n":6,"t":0.006,"dev":"LINK","hangup":true}' \
    '{"end":true,"n":7,"t":0.01,"status":1}'; do
    printf '%s\n' "$line" | sed "s#LINK#$link#"
done >"$work/tail.trace"
run_cmd "$sim" replay "$work/tail.trace" --check -- "$ctl" -q --usb "$link" info
want_status 0
want_line err '^ERROR: .*\(hung up\|failed to write\)'
no_line err '^melvo-sim'

kill -TERM $spid
wait $spid
finish "melvo-sim record and replay"
