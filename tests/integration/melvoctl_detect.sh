#!/bin/sh
# melvoctl detect as a user meets it: under melvo-sim run it finds the
# board's MCU port, spidev nodes and DAC, sending the MCU a PING and nothing
# else; outside it, a serial port goes only as far as sysfs allows: a port
# that sysfs does not show as USB CDC-ACM is not even opened. The ports here
# are the board's pseudo-terminal (melvo-sim serve --link, whose --verbose log
# shows every request that reaches it), judged against a sysfs tree of the
# test's own (--sys), laid out as Linux lays out a CDC-ACM port of a USB
# device. --json is parsed and read back into the text's lines; --udev-rule's
# rule is checked as udev reads it.
set -u
ctl=$1
sim=$2
. "$(dirname "$0")/cli_lib.sh"
rule_check="$(dirname "$0")/udev_rule_check.py"

# json_as_text FILE: the lines the text form shows, rebuilt from the JSON
# object in FILE alone (a parse error fails it).
json_as_text() {
    /usr/bin/python3 - "$1" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
for n in d["nodes"]:
    p, r = n["path"], n["result"]
    if n["kind"] == "serial":
        if r == "answered":
            m = n["mcu"]
            print("serial %s: %s; sent PING: MCU firmware %s, identity %s" % (p, n["what"], m["firmware"], " ".join(m["identity"])))
        elif r == "in-use":
            print("serial %s: %s; in use by another process; nothing sent" % (p, n["what"]))
        elif r == "cannot-open":
            print("serial %s: %s; cannot open: %s; nothing sent" % (p, n["what"], n["error"]))
        else:
            print("serial %s: %s: not opened, nothing sent" % (p, n["what"]))
        u = n["usb"]
        if n["port"] == "cdc-acm":
            print("usb %s: device %s, vendor %s, product %s, %s, interface %s" % (p, u["device"], u["vendor"], u["product"],
                  "serial " + u["serial"] if u["serial"] else "no serial number", u["interface"]))
    elif n["kind"] == "spidev":
        s = n["settings"]
        print("spidev %s: opened, settings read (mode %d, %d bits per word, up to %d Hz); no transfer" % (p, s["mode"], s["bits_per_word"], s["max_speed_hz"]))
    elif n["kind"] == "i2c":
        print("i2c %s: probed 0x%02X with %s: %s" % (p, n["address"], n["probe"], "a device answers" if r == "answered" else "nothing answers"))
f = d["found"]
if f["mcus"] + f["spidev_nodes"] + f["dac_buses"] == 0:
    print("found: nothing of a board")
else:
    print("found: %d MCU%s answering PING, %d spidev node%s, %d I2C bus%s with a device at 0x%02X" % (
        f["mcus"], "" if f["mcus"] == 1 else "s", f["spidev_nodes"], "" if f["spidev_nodes"] == 1 else "s",
        f["dac_buses"], "" if f["dac_buses"] == 1 else "es", f["dac_address"]))
PY
}

# want_json_as_text: the JSON in out holds what the text in text shows.
want_json_as_text() {
    json_as_text "$work/out" >"$work/json.text" 2>&1 || fail "its JSON does not parse: $(cat "$work/json.text")"
    cmp -s "$work/json.text" "$work/text" || fail "its JSON tells other than the text: $(cat "$work/json.text")"
}

# want_rule_syntax: out is a rules file udev reads without a fault.
want_rule_syntax() {
    /usr/bin/python3 "$rule_check" "$work/out" >"$work/check" || fail "rule faults: $(cat "$work/check")"
    if udevadm verify --help >/dev/null 2>&1; then
        udevadm verify "$work/out" >"$work/check" 2>&1 || fail "udevadm verify: $(cat "$work/check")"
    fi
}

# The lines every rule that --udev-rule prints starts with.
rule_head='# The concentrator board'"'"'s MCU ports that melvoctl detect found: kept from
# ModemManager (its AT probes would land in the MCU'"'"'s protocol), opened by
# root and the group dialout, and named /dev/melvo-mcuN. Saved as
# /etc/udev/rules.d/70-melvo-mcu.rules it takes the place of the packaged
# rule of that name; then: udevadm control --reload &&
# udevadm trigger --action=change --subsystem-match=tty
ACTION=="remove", GOTO="melvo_mcu_end"
SUBSYSTEM!="tty", GOTO="melvo_mcu_end"
KERNEL!="ttyACM[0-9]*", GOTO="melvo_mcu_end"'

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
detect --json --udev-rule|melvoctl: detect: --json and --udev-rule exclude each other
--usb /dev/ttyACM0 detect|melvoctl: detect: looks at every node itself; give PATHs after detect instead of --usb or --spi
EOF

run_cmd "$ctl" detect --help
want_status 0
want_line out '^usage: melvoctl detect \[--sys DIR\] \[--json | --udev-rule\] \[PATH...\]$'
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
cp "$work/out" "$work/text"

# The same as one JSON object; the board's port has no USB identity, so
# --udev-rule names no board.
run_cmd "$sim" run --mcu-version V01.02.03 --tty /dev/ttyACM2 -- "$ctl" detect --json
want_status 0
want_text out '{
  "nodes": [
    {"path": "/dev/ttyACM2", "kind": "serial", "result": "answered", "error": null, "port": "board", "what": "the MCU port of melvo-sim run'"'"'s board", "usb": null, "mcu": {"firmware": "V01.02.03", "identity": ["4D454C56", "00000001", "00000002"]}},
    {"path": "/dev/spidev0.0", "kind": "spidev", "result": "settings-read", "error": null, "settings": {"mode": 0, "bits_per_word": 8, "max_speed_hz": 500000}},
    {"path": "/dev/spidev0.1", "kind": "spidev", "result": "settings-read", "error": null, "settings": {"mode": 0, "bits_per_word": 8, "max_speed_hz": 500000}},
    {"path": "/dev/i2c-1", "kind": "i2c", "result": "answered", "error": null, "address": 12, "probe": "an SMBus quick write"}
  ],
  "found": {"mcus": 1, "spidev_nodes": 2, "dac_buses": 1, "dac_address": 12}
}'
want_json_as_text
run_cmd "$sim" run --tty /dev/ttyACM2 -- "$ctl" detect --udev-rule /dev/ttyACM2
want_status 1
want_text out "$rule_head

# serial /dev/ttyACM2: the MCU port of melvo-sim run's board; sent PING: MCU firmware V00.02.06, identity 4D454C56 00000001 00000002
# no rule: it has no USB identity

# No MCU answered on a USB CDC-ACM port: no board to name.

LABEL=\"melvo_mcu_end\""
want_rule_syntax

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
cp "$work/out" "$work/text"
run_cmd "$sim" run --verbose -- flock /dev/ttyACM0 "$ctl" detect --json /dev/ttyACM0
want_status 1
want_line out '"result": "in-use", "error": null'
want_json_as_text
no_line err '^melvo-sim: > '

# The board's nodes named as PATHs are the board's too.
run_cmd "$sim" run -- "$ctl" detect /dev/i2c-1 /dev/spidev0.0
want_status 0
want_text out "i2c /dev/i2c-1: probed 0x0C with an SMBus quick write: a device answers
spidev /dev/spidev0.0: opened, settings read (mode 0, 8 bits per word, up to 500000 Hz); no transfer
found: 0 MCUs answering PING, 1 spidev node, 1 I2C bus with a device at 0x0C"
want_empty err

# ---------------------------------------------------------------- ports judged by sysfs
# sys_port PORT USB-DEVICE: sysfs as Linux shows a CDC-ACM port of a USB
# device: /sys/dev/char/MAJ:MIN leads to the tty under the device's
# interface 0, whose parent, the device, holds the vendor and product
# numbers; each has its uevent and subsystem, as udev reads them. The
# device's serial number is written apart.
sys_port() {
    # shellcheck disable=SC2046
    set -- "$1" "$2" $(stat -L -c '%t %T' "$1")
    usbdev=$work/sys/devices/pci0000:00/usb1/$2
    tty=$usbdev/$2:1.0/tty/${1##*/}
    mkdir -p "$tty" "$work/sys/dev/char" "$work/sys/class/tty" "$work/sys/bus/usb"
    printf 'f1e2\n' >"$usbdev/idVendor"
    printf '0d0c\n' >"$usbdev/idProduct"
    printf 'DEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=f1e2/d0c/100\n' >"$usbdev/uevent"
    printf 'DEVTYPE=usb_interface\nINTERFACE=2/2/1\n' >"$usbdev/$2:1.0/uevent"
    printf '00\n' >"$usbdev/$2:1.0/bInterfaceNumber"
    printf 'ff\n' >"$usbdev/$2:1.0/bInterfaceClass"
    printf '00\n' >"$usbdev/$2:1.0/bInterfaceSubClass"
    printf '00\n' >"$usbdev/$2:1.0/bInterfaceProtocol"
    printf 'MAJOR=%d\nMINOR=%d\nDEVNAME=%s\n' "0x$3" "0x$4" "${1##*/}" >"$tty/uevent"
    ln -s ../../../../bus/usb "$usbdev/subsystem"
    ln -s ../../../../../bus/usb "$usbdev/$2:1.0/subsystem"
    ln -s "../../../$2:1.0" "$tty/device"
    ln -s ../../../../../../../class/tty "$tty/subsystem"
    ln -s "$tty" "$work/sys/dev/char/$((0x$3)):$((0x$4))"
    node=$work/sys/dev/char/$((0x$3)):$((0x$4))
}

# udev_applies RULES: what udev's own engine does, with RULES as
# /etc/udev/rules.d/70-melvo-mcu.rules beside the host's other rules, to the
# tty $tty of the test's sysfs tree: the lines of RULES' rules that applied,
# then the port's ID_MM_DEVICE_IGNORE, into $work/applied. It runs in a mount
# namespace of its own where the tree is /sys and /dev and /run are empty,
# so the host's are not touched; false where that cannot be done.
udev_applies() {
    command -v udevadm >/dev/null 2>&1 && [ -d /etc/udev/rules.d ] && unshare -m true 2>/dev/null || return 1
    mkdir -p "$work/rules.d"
    cp "$1" "$work/rules.d/70-melvo-mcu.rules"
    # shellcheck disable=SC2016
    SYSTEMD_DEVICE_VERIFY_SYSFS=0 unshare -m sh -c '
        mount --bind "$1" /etc/udev/rules.d && mount --bind "$2" /sys &&
        mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /dev && : >/dev/null && udevadm test "$3"' \
        sh "$work/rules.d" "$work/sys" "/sys${tty#"$work/sys"}" >"$work/udev.log" 2>&1
    {
        sed -n 's|^[^ ]*: /etc/udev/rules.d/70-melvo-mcu.rules:[0-9]* ||p' "$work/udev.log"
        grep '^ID_MM_DEVICE_IGNORE=' "$work/udev.log"
    } >"$work/applied"
    return 0
}

# The board's MCU on a pseudo-terminal, linked as a CDC-ACM port would be named.
"$sim" serve --link "$work/ttyACM9" --verbose >/dev/null 2>"$work/serve.log" &
serve_pid=$!
wait_for "$work/ttyACM9"
port=$work/ttyACM9

# sysfs knows nothing of a pseudo-terminal: not opened, nothing reaches the MCU.
run_cmd "$ctl" detect "$port"
want_status 1
want_text out "serial $port: not USB CDC-ACM (no driver in sysfs): not opened, nothing sent
found: nothing of a board"
want_empty err

# A tty whose driver is another USB serial driver (its interface of a
# vendor's own class, ff): the same.
sys_port "$port" 1-1.2
printf 'MLV-0001\n' >"$usbdev/serial"
ln -s ../../../../bus/usb-serial/drivers/ftdi_sio "$node/device/driver"
run_cmd "$ctl" detect --sys "$work/sys" "$port"
want_status 1
want_text out "serial $port: not USB CDC-ACM (driver ftdi_sio): not opened, nothing sent
found: nothing of a board"
want_empty err
no_line serve.log '^melvo-sim: > '

# A CDC-ACM interface (class 02, subclass 02) bound to another driver is
# pinged; so is a port of the cdc_acm driver, whatever its interface's
# class. Either shows its USB identity.
printf '02\n' >"$node/device/bInterfaceClass"
printf '02\n' >"$node/device/bInterfaceSubClass"
run_cmd "$ctl" detect --sys "$work/sys" "$port"
want_status 0
want_text out "serial $port: USB CDC-ACM (interface class 02/02, driver ftdi_sio); sent PING: MCU firmware V00.02.06, identity 4D454C56 00000001 00000002
usb $port: device 1-1.2, vendor f1e2, product 0d0c, serial MLV-0001, interface 00
found: 1 MCU answering PING, 0 spidev nodes, 0 I2C buses with a device at 0x0C"
rm "$node/device/driver"
printf 'ff\n' >"$node/device/bInterfaceClass"
printf '00\n' >"$node/device/bInterfaceSubClass"
ln -s ../../../../bus/usb/drivers/cdc_acm "$node/device/driver"
run_cmd "$ctl" detect --sys "$work/sys" "$port"
want_status 0
want_text out "serial $port: USB CDC-ACM (driver cdc_acm); sent PING: MCU firmware V00.02.06, identity 4D454C56 00000001 00000002
usb $port: device 1-1.2, vendor f1e2, product 0d0c, serial MLV-0001, interface 00
found: 1 MCU answering PING, 0 spidev nodes, 0 I2C buses with a device at 0x0C"
want_empty err
cp "$work/out" "$work/text"
run_cmd "$ctl" detect --sys "$work/sys" --json "$port"
want_status 0
want_line out '"usb": {"device": "1-1.2", "vendor": "f1e2", "product": "0d0c", "serial": "MLV-0001", "interface": "00"}'
want_json_as_text
run_cmd "$ctl" detect --sys "$work/sys" --udev-rule "$port"
want_status 0
want_text out "$rule_head

# serial $port: USB CDC-ACM (driver cdc_acm); sent PING: MCU firmware V00.02.06, identity 4D454C56 00000001 00000002
# usb $port: device 1-1.2, vendor f1e2, product 0d0c, serial MLV-0001, interface 00
ATTRS{idVendor}==\"f1e2\", ATTRS{idProduct}==\"0d0c\", ATTRS{serial}==\"MLV-0001\", ENV{ID_USB_INTERFACE_NUM}==\"00\", ENV{ID_MM_DEVICE_IGNORE}=\"1\", GROUP=\"dialout\", MODE=\"0660\", SYMLINK+=\"melvo-mcu0\"

LABEL=\"melvo_mcu_end\""
want_empty err
want_rule_syntax
# udev applies it to the port: group dialout, mode 0660, the name
# melvo-mcu0, ModemManager kept off; the packaged rule, nothing until its
# placeholders are filled in, then the same with the tty's number.
shipped="$(dirname "$0")/../../tools/udev/70-melvo-mcu.rules"
dialout=$(getent group dialout | cut -d: -f3)
if udev_applies "$work/out"; then
    want_text applied "GROUP $dialout
MODE 0660
LINK 'melvo-mcu0'
ID_MM_DEVICE_IGNORE=1"
    udev_applies "$shipped"
    want_empty applied
    sed 's/"VVVV"/"f1e2"/; s/"PPPP"/"0d0c"/' "$shipped" >"$work/filled.rules"
    udev_applies "$work/filled.rules"
    want_text applied "GROUP $dialout
MODE 0660
LINK 'melvo-mcu9'
ID_MM_DEVICE_IGNORE=1"
else
    echo "note: udevadm test cannot run in a mount namespace here: the rules are not applied"
fi

# A port in use is not known to be a board's: its identity, and no rule.
run_cmd flock "$port" "$ctl" detect --sys "$work/sys" "$port"
want_status 1
want_text out "serial $port: USB CDC-ACM (driver cdc_acm); in use by another process; nothing sent
usb $port: device 1-1.2, vendor f1e2, product 0d0c, serial MLV-0001, interface 00
found: nothing of a board"
run_cmd flock "$port" "$ctl" detect --sys "$work/sys" --udev-rule "$port"
want_status 1
want_text out "$rule_head

# serial $port: USB CDC-ACM (driver cdc_acm); in use by another process; nothing sent
# usb $port: device 1-1.2, vendor f1e2, product 0d0c, serial MLV-0001, interface 00
# no rule: no MCU answered here

# No MCU answered on a USB CDC-ACM port: no board to name.

LABEL=\"melvo_mcu_end\""

# A port its user may not open ("Permission denied": not root nor of its
# group) still shows its USB identity: detect run by nobody (when the build
# tree lets nobody run it) on a port only its owner may open.
pty=$(readlink "$port")
chmod 0600 "$pty"
chmod a+x "$work"
chmod -R a+rX "$work/sys"
as_other=
[ "$(id -u)" -ne 0 ] || as_other="setpriv --reuid=65534 --regid=65534 --clear-groups"
[ "$(id -u)" -eq 0 ] || chmod 0000 "$pty"
# shellcheck disable=SC2086
if $as_other "$ctl" --version >/dev/null 2>&1; then
    # shellcheck disable=SC2086
    run_cmd $as_other "$ctl" detect --sys "$work/sys" "$port"
    want_status 1
    want_text out "serial $port: USB CDC-ACM (driver cdc_acm); cannot open: Permission denied; nothing sent
usb $port: device 1-1.2, vendor f1e2, product 0d0c, serial MLV-0001, interface 00
found: nothing of a board"
    want_text err "melvoctl: $port: only root and the group dialout may open a serial port: add the user to dialout (then log in again), or run as root"
    cp "$work/out" "$work/text"
    # shellcheck disable=SC2086
    run_cmd $as_other "$ctl" detect --sys "$work/sys" --json "$port"
    want_status 1
    want_line out '"result": "cannot-open", "error": "Permission denied", "port": "cdc-acm"'
    want_json_as_text
else
    echo "note: another user cannot run $ctl here: the Permission denied case is not tried"
fi
chmod 0620 "$pty"

# Two boards, the second without a serial number: each has a name of its
# own, the second keyed on its place on the bus; when both give the same
# serial number, both are.
"$sim" serve --link "$work/ttyACM10" >/dev/null 2>&1 &
serve2_pid=$!
wait_for "$work/ttyACM10"
sys_port "$work/ttyACM10" 1-1.3
ln -s ../../../../bus/usb/drivers/cdc_acm "$node/device/driver"
run_cmd "$ctl" detect --sys "$work/sys" --udev-rule "$port" "$work/ttyACM10"
want_status 0
want_text out "$rule_head

# serial $port: USB CDC-ACM (driver cdc_acm); sent PING: MCU firmware V00.02.06, identity 4D454C56 00000001 00000002
# usb $port: device 1-1.2, vendor f1e2, product 0d0c, serial MLV-0001, interface 00
ATTRS{idVendor}==\"f1e2\", ATTRS{idProduct}==\"0d0c\", ATTRS{serial}==\"MLV-0001\", ENV{ID_USB_INTERFACE_NUM}==\"00\", ENV{ID_MM_DEVICE_IGNORE}=\"1\", GROUP=\"dialout\", MODE=\"0660\", SYMLINK+=\"melvo-mcu0\"

# serial $work/ttyACM10: USB CDC-ACM (driver cdc_acm); sent PING: MCU firmware V00.02.06, identity 4D454C56 00000001 00000002
# usb $work/ttyACM10: device 1-1.3, vendor f1e2, product 0d0c, no serial number, interface 00
ATTRS{idVendor}==\"f1e2\", ATTRS{idProduct}==\"0d0c\", KERNELS==\"1-1.3\", ENV{ID_USB_INTERFACE_NUM}==\"00\", ENV{ID_MM_DEVICE_IGNORE}=\"1\", GROUP=\"dialout\", MODE=\"0660\", SYMLINK+=\"melvo-mcu1\"

LABEL=\"melvo_mcu_end\""
want_rule_syntax
# udev names the second board (the tty sys_port made last) by its place.
if udev_applies "$work/out"; then
    want_text applied "GROUP $dialout
MODE 0660
LINK 'melvo-mcu1'
ID_MM_DEVICE_IGNORE=1"
fi
printf 'MLV-0001\n' >"$usbdev/serial"
run_cmd "$ctl" detect --sys "$work/sys" --udev-rule "$port" "$work/ttyACM10"
want_status 0
grep -v '^#' "$work/out" | grep 'SYMLINK' >"$work/rules"
want_text rules 'ATTRS{idVendor}=="f1e2", ATTRS{idProduct}=="0d0c", KERNELS=="1-1.2", ENV{ID_USB_INTERFACE_NUM}=="00", ENV{ID_MM_DEVICE_IGNORE}="1", GROUP="dialout", MODE="0660", SYMLINK+="melvo-mcu0"
ATTRS{idVendor}=="f1e2", ATTRS{idProduct}=="0d0c", KERNELS=="1-1.3", ENV{ID_USB_INTERFACE_NUM}=="00", ENV{ID_MM_DEVICE_IGNORE}="1", GROUP="dialout", MODE="0660", SYMLINK+="melvo-mcu1"'
kill "$serve_pid" "$serve2_pid"
wait "$serve_pid" 2>/dev/null
wait "$serve2_pid" 2>/dev/null
# A PING reached the first MCU each time it was pinged, and nothing else.
grep '^melvo-sim: > ' "$work/serve.log" >"$work/requests"
[ "$(wc -l <"$work/requests")" -eq 6 ] || fail "the MCU got other than six requests: $(cat "$work/requests")"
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
usb /dev/null: no USB vendor and product numbers in sysfs
found: nothing of a board"

# Paths that are no board node.
printf 'x' >"$work/file"
run_cmd "$ctl" detect "$work/file" "$work/absent"
want_status 1
want_text out "other $work/file: not a character device; nothing sent
other $work/absent: No such file or directory; nothing sent
found: nothing of a board"

finish "melvoctl detect"
