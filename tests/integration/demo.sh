#!/bin/sh
# The demo: a virtual board served by melvo-sim, and melvoctl talking to it
# over its tty as to a real board: info, a bulk write of 300 registers, the
# read-back, each run opening and closing the link.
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

"$sim" serve --link "$work/ttyACM0" >"$work/tty" &
pid=$!
i=0
while [ ! -e "$work/ttyACM0" ]; do
    i=$((i + 1))
    [ $i -le 100 ] || { echo "demo: the virtual board did not come up" >&2; exit 1; }
    sleep 0.05
done
port=$work/ttyACM0
echo "== virtual board serving its MCU on $(cat "$work/tty"), linked from $port"

echo "== melvoctl --usb $port info"
"$ctl" --usb "$port" info

values=$(awk 'BEGIN { for (i = 0; i < 300; i++) printf "0x%02X ", (i * 37 + 11) % 256 }')
echo "== melvoctl --usb $port reg write 0x1000 <300 bytes>"
"$ctl" --usb "$port" reg write 0x1000 $values

echo "== melvoctl --usb $port reg read 0x1000 --count 300"
"$ctl" --usb "$port" reg read 0x1000 --count 300 | tee "$work/read"

got=$(grep '^0x' "$work/read" | cut -d: -f2 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')
want=$(echo "$values" | sed 's/0x//g; s/ $//')
if [ "$got" != "$want" ]; then
    echo "demo: read-back differs from what was written" >&2
    exit 1
fi
echo "== read-back matches the 300 bytes written"
