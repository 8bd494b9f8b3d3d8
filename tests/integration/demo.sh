#!/bin/sh
# The demo: a virtual board served by melvo-sim, and melvoctl talking to it
# over its tty as to a real board (info, a bulk write of 300 registers, the
# read-back), then one board for both roads under melvo-sim run. It tells
# what runs and what comes back; the library's own lines are kept in a log
# that is shown only if a step fails.
set -eu
sim=$1
ctl=$2
work=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

log=$work/log
# step COMMAND...: runs a command, its results to $work/out, its lines to the log.
step() {
    if ! "$@" >"$work/out" 2>>"$log"; then
        echo "demo: '$*' failed; what it said:" >&2
        cat "$work/out" "$log" >&2
        exit 1
    fi
}

echo "The virtual board and melvoctl, talking as to a real board."
echo

"$sim" serve --link "$work/ttyACM0" >"$work/tty" 2>>"$log" &
pid=$!
i=0
while [ ! -s "$work/tty" ] || [ ! -L "$work/ttyACM0" ]; do
    i=$((i + 1))
    [ $i -le 100 ] || { echo "demo: the virtual board did not come up" >&2; cat "$log" >&2; exit 1; }
    sleep 0.05
done
port=$work/ttyACM0
echo "1. melvo-sim serve --link $port"
echo "   serves the board's MCU on $(cat "$work/tty")."

step "$ctl" -q --usb "$port" info
echo "2. melvoctl --usb $port info"
echo "   asks the MCU who it is: $(grep '^mcu version' "$work/out"), $(grep '^temperature' "$work/out")."

values=$(awk 'BEGIN { for (i = 0; i < 300; i++) printf "0x%02X ", (i * 37 + 11) % 256 }')
step "$ctl" -q --usb "$port" reg write 0x1000 $values
echo "3. melvoctl --usb $port reg write 0x1000 0x0B 0x30 0x55 ... (300 bytes)"
echo "   writes them in bulk mode, 255 registers an exchange: $(cat "$work/out")."

step "$ctl" -q --usb "$port" reg read 0x1000 --count 300
got=$(cut -d: -f2 "$work/out" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')
want=$(echo "$values" | sed 's/0x//g; s/ $//')
echo "4. melvoctl --usb $port reg read 0x1000 --count 300"
echo "   reads them back in $(wc -l <"$work/out") lines of 16, the first: $(head -n 1 "$work/out")"
if [ "$got" != "$want" ]; then
    echo "demo: the read-back differs from what was written" >&2
    exit 1
fi
echo "   All 300 bytes are those written."
kill "$pid"
wait "$pid" || true
pid=

step "$sim" run -- sh -c "'$ctl' -q --usb /dev/ttyACM0 reg write 0x2000 0xCA 0xFE >/dev/null &&
                          '$ctl' -q --spi /dev/spidev0.0 reg read 0x2000 --count 2"
echo "5. melvo-sim run -- sh -c 'melvoctl --usb /dev/ttyACM0 reg write 0x2000 0xCA 0xFE;"
echo "                          melvoctl --spi /dev/spidev0.0 reg read 0x2000 --count 2'"
echo "   one board for both roads and every process: written over USB, read over SPI: $(cat "$work/out")."
[ "$(cat "$work/out")" = "0x2000: CA FE" ] || { echo "demo: the SPI road did not read what USB wrote" >&2; exit 1; }

echo
echo "Result: the board answered every step as a real one would."
echo
echo "Try next. The programs are built at"
echo "  melvoctl   $ctl"
echo "  melvo-sim  $sim"
echo "for example:"
echo "  $sim serve --link /tmp/ttyACM0"
echo "  $ctl --usb /tmp/ttyACM0 reg read 0x1000 --count 16    (in another terminal)"
echo "  $sim run -- sh    (a shell whose programs all meet one board)"
echo "  $ctl --virtual info    (a board of melvo-sim, for this one command)"
echo "  $ctl --help"
