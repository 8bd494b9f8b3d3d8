#!/bin/sh
# The udev rule of the board's MCU port, as shipped: udev's own check where
# this udevadm has one (verify), and always udev_rule_check.py, whose
# refusals are shown here on one faulty rule each.
set -u
rules=$1
. "$(dirname "$0")/cli_lib.sh"
check="/usr/bin/python3 $(dirname "$0")/udev_rule_check.py"

# shellcheck disable=SC2086
run_cmd $check "$rules"
want_status 0
want_empty out
if udevadm verify --help >/dev/null 2>&1; then
    run_cmd udevadm verify "$rules"
    want_status 0
fi
# What the shipped rule does to the board's port, placeholders aside.
grep -v '^#' "$rules" | grep . >"$work/out"
want_text out 'ACTION=="remove", GOTO="melvo_mcu_end"
SUBSYSTEM!="tty", GOTO="melvo_mcu_end"
KERNEL!="ttyACM[0-9]*", GOTO="melvo_mcu_end"
ATTRS{idVendor}=="VVVV", ATTRS{idProduct}=="PPPP", ENV{ID_MM_DEVICE_IGNORE}="1", GROUP="dialout", MODE="0660", SYMLINK+="melvo-mcu%n"
LABEL="melvo_mcu_end"'

while IFS='|' read -r rule fault; do
    printf '# a rule\n%s\nLABEL="end"\n' "$rule" >"$work/bad.rules"
    # shellcheck disable=SC2086
    run_cmd $check "$work/bad.rules"
    want_status 1
    want_text out "$work/bad.rules:2: $fault"
done <<'EOF2'
KERNEL=="ttyACM0", FROB="1"|unknown key FROB
KERNEL="ttyACM0", GROUP="dialout"|KERNEL does not take =
KERNEL=="ttyACM0", GROUP=="dialout"|GROUP does not take ==
ATTRS=="x", GROUP="dialout"|ATTRS needs {attribute}
KERNEL{x}=="ttyACM0", GROUP="dialout"|KERNEL takes no {attribute}
KERNEL=="ttyACM0" GROUP="dialout"|not KEY op "value": KERNEL=="ttyACM0" GROUP="dialout"
KERNEL=="ttyACM0", GROUP=dialout|not KEY op "value": GROUP=dialout
KERNEL=="ttyACM0", GROUP="dialout",|a comma ends the rule
KERNEL=="ttyACM0", MODE="660"|MODE 660 is not an octal mode
KERNEL!="ttyACM0", GOTO="elsewhere"|GOTO elsewhere has no LABEL after it
EOF2

finish "udev rule"
