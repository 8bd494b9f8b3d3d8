#!/bin/sh
# melvoctl detect as a user meets it: under melvo-sim run it finds the
# board's MCU port, spidev nodes and DAC, sending the MCU a PING and nothing
# else; outside it, a serial port goes only as far as sysfs allows: a port
# that sysfs does not show as USB CDC-ACM is not even opened. The ports here
# are the board's pseudo-terminal (melvo-sim serve --link, whose --verbose log
# shows every request that reaches it), judged against a sysfs tree of the
# test's own (--sys).
set -u
ctl=$1
sim=$2
. "$(dirname "$0")/cli_lib.sh"

# ---------------------------------------------------------------- usage errors
while IFS='|' read -r args line; do
    # shellcheck disable=SC2086
    run_cmd "$ctl" $args
    want_status 2
    want_empty out
    want_text err "$line
Try 'melvoctl --help'."
done <<'EOF'
detect --frob|melvoctl: detect: unexpected argument '--frob'
detect --sys|melvoctl: detect: --sys needs a DIR
--usb /dev/ttyACM0 detect|melvoctl: detect: looks at every node itself; give PATHs after detect instead of --usb or --spi
EOF

run_cmd "$ctl" detect --help
want_status 0
want_line out '^usage: melvoctl detect \[--sys DIR\] \[PATH...\]$'
want_empty err

# ---------------------------------------------------------------- under melvo-sim run
# The board's own nodes, serial port first; the MCU is sent one PING and
# answers it with the version the board was given.
run_cmd "$sim" run --verbose --mcu-version V01.02.03 --tty /dev/ttyACM2 -- "$ctl" detect
want_status 0
want_text out "serial /dev/ttyACM2: the MCU port of melvo-sim run's board; sent PING: MCU firmware V01.02.03, identity 4D454C56 00000001 00000002
spidev /dev/spidev0.0: opened, settings read (mode 0, 8 bits per word, up to 500000 Hz); no transfer
spidev /dev/spidev0.1: opened, settings read (mode 0, 8 bits per word, up to 500000 Hz); no transfer
i2c /dev/i2c-1: probed 0x0C with an SMBus quick write: a device answers
found: 1 MCU answering PING, 2 spidev nodes, 1 I2C bus with a device at 0x0C"
# One request reached the MCU: a PING (type 0x00, no payload).
grep '^melvo-sim: > ' "$work/err" >"$work/requests"
[ "$(wc -l <"$work/requests")" -eq 1 ] || fail "requests other than one PING reached the MCU"
want_line requests '^melvo-sim: > REQ_PING id 0x[0-9a-f][0-9a-f]$'

# The board's tty is known as a tty by the device layer, whatever its name;
# a port another process holds (as the library does with every port it
# opens) gets nothing, its acknowledges are that program's.
run_cmd "$sim" run --tty "$work/mcu" -- "$ctl" detect "$work/mcu"
want_status 0
want_text out "serial $work/mcu: the MCU port of melvo-sim run's board; sent PING: MCU firmware V00.02.06, identity 4D454C56 00000001 00000002
found: 1 MCU answering PING, 0 spidev nodes, 0 I2C buses with a device at 0x0C"
run_cmd "$sim" run --verbose -- flock /dev/ttyACM0 "$ctl" detect /dev/ttyACM0
want_status 1
want_text out "serial /dev/ttyACM0: the MCU port of melvo-sim run's board; in use by another process; nothing sent
found: nothing of a board"
no_line err '^melvo-sim: > '

# The board's nodes named as PATHs are the board's too.
run_cmd "$sim" run -- "$ctl" detect /dev/i2c-1 /dev/spidev0.0
want_status 0
want_text out "i2c /dev/i2c-1: probed 0x0C with an SMBus quick write: a device answers
spidev /dev/spidev0.0: opened, settings read (mode 0, 8 bits per word, up to 500000 Hz); no transfer
found: 0 MCUs answering PING, 1 spidev node, 1 I2C bus with a device at 0x0C"
want_empty err

# ---------------------------------------------------------------- ports judged by sysfs
# The board's MCU on a pseudo-terminal, linked as a CDC-ACM port would be named.
"$sim" serve --link "$work/ttyACM9" --verbose >/dev/null 2>"$work/serve.log" &
serve_pid=$!
wait_for "$work/ttyACM9"
port=$work/ttyACM9
# shellcheck disable=SC2046
set -- $(stat -L -c '%t %T' "$port")
node=$work/sys/dev/char/$((0x$1)):$((0x$2))
mkdir -p "$node/device" "$work/sys/class/tty"

# sysfs knows nothing of a pseudo-terminal: not opened, nothing reaches the MCU.
run_cmd "$ctl" detect "$port"
want_status 1
want_text out "serial $port: not USB CDC-ACM (no driver in sysfs): not opened, nothing sent
found: nothing of a board"
want_empty err

# A tty whose driver is another USB serial driver: the same.
ln -s ../../../class/tty "$node/subsystem"
ln -s ../../../../bus/usb-serial/drivers/ftdi_sio "$node/device/driver"
run_cmd "$ctl" detect --sys "$work/sys" "$port"
want_status 1
want_text out "serial $port: not USB CDC-ACM (driver ftdi_sio): not opened, nothing sent
found: nothing of a board"
want_empty err
no_line serve.log '^melvo-sim: > '

# A CDC-ACM interface (class 02, subclass 02) bound to another driver is
# pinged; so is a port of the cdc_acm driver.
printf '02\n' >"$node/device/bInterfaceClass"
printf '02\n' >"$node/device/bInterfaceSubClass"
run_cmd "$ctl" detect --sys "$work/sys" "$port"
want_status 0
want_text out "serial $port: USB CDC-ACM (interface class 02/02, driver ftdi_sio); sent PING: MCU firmware V00.02.06, identity 4D454C56 00000001 00000002
found: 1 MCU answering PING, 0 spidev nodes, 0 I2C buses with a device at 0x0C"
rm "$node/device/driver" "$node/device/bInterfaceClass" "$node/device/bInterfaceSubClass"
ln -s ../../../../bus/usb/drivers/cdc_acm "$node/device/driver"
run_cmd "$ctl" detect --sys "$work/sys" "$port"
want_status 0
want_text out "serial $port: USB CDC-ACM (driver cdc_acm); sent PING: MCU firmware V00.02.06, identity 4D454C56 00000001 00000002
found: 1 MCU answering PING, 0 spidev nodes, 0 I2C buses with a device at 0x0C"
want_empty err
run_cmd flock "$port" "$ctl" detect --sys "$work/sys" "$port"
want_status 1
want_text out "serial $port: USB CDC-ACM (driver cdc_acm); in use by another process; nothing sent
found: nothing of a board"
kill "$serve_pid"
wait "$serve_pid" 2>/dev/null
# Two PINGs reached the MCU, one for each time it was pinged, and nothing else.
grep '^melvo-sim: > ' "$work/serve.log" >"$work/requests"
[ "$(wc -l <"$work/requests")" -eq 2 ] || fail "the MCU got other than two requests: $(cat "$work/requests")"
! grep -qv '^melvo-sim: > REQ_PING id 0x[0-9a-f][0-9a-f]$' "$work/requests" ||
    fail "a request to the MCU was not a PING: $(cat "$work/requests")"

# A character device that sysfs calls a CDC-ACM tty but that is no terminal:
# opened, and refused before anything is written.
set -- $(stat -L -c '%t %T' /dev/null)
node=$work/sys/dev/char/$((0x$1)):$((0x$2))
mkdir -p "$node/device"
ln -s ../../../class/tty "$node/subsystem"
ln -s ../../../../bus/usb/drivers/cdc_acm "$node/device/driver"
run_cmd "$ctl" detect --sys "$work/sys" /dev/null
want_status 1
want_text out "serial /dev/null: USB CDC-ACM (driver cdc_acm); cannot set it to 115200 baud raw: Inappropriate ioctl for device; nothing sent
found: nothing of a board"

# Paths that are no board node.
printf 'x' >"$work/file"
run_cmd "$ctl" detect "$work/file" "$work/absent"
want_status 1
want_text out "other $work/file: not a character device; nothing sent
other $work/absent: No such file or directory; nothing sent
found: nothing of a board"

finish "melvoctl detect"
