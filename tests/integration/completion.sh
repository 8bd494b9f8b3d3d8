#!/usr/bin/env bash
# The bash completion of melvoctl and melvo-sim (tools/completion), sourced
# as bash-completion loads it: each line of words completes to exactly the
# candidates listed, and every option that the programs' --help shows is
# one the completion offers where it may stand.
#   bash completion.sh SOURCE_DIR MELVOCTL MELVO_SIM
set -u
src=$1
melvoctl=$2
sim=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
# The completions ask the programs, found on PATH as a shell finds them.
mkdir "$work/bin"
ln -s "$melvoctl" "$work/bin/melvoctl"
ln -s "$sim" "$work/bin/melvo-sim"
PATH=$work/bin:$PATH
# shellcheck source=/dev/null
source "$src/tools/completion/melvoctl"
# shellcheck source=/dev/null
source "$src/tools/completion/melvo-sim"

# candidates WORD...: what completing the last word offers, sorted, on one line.
candidates() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    local fn
    fn=$(complete -p "$1" | sed 's/.*-F \([^ ]*\) .*/\1/')
    "$fn" 2>/dev/null
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
}

# options TEXT: the options a help text shows (--name, -q), one a line.
options() {
    grep -o -- '\(^\|[] [|(/,]\)--\?[a-z][a-z0-9-]*' <<<"$1" | sed 's/^[] [|(/,]//' | grep '^-' | sort -u
}

# offers WHAT OPTIONS WORDS...: each of the options is among the candidates
# of the words followed by "-" (or, in $also, of the words below them).
also=''
offers() {
    local what=$1 wanted=$2 got o
    shift 2
    got=" $(candidates "$@" -) $also "
    for o in $wanted; do
        [[ $got == *" $o "* ]] && continue
        echo "FAIL: $what shows $o, which '$* -' does not complete"
        failures=$((failures + 1))
    done
}

touch "$work/trace.csv" "$work/trace.txt"
mkdir "$work/traces"
# expected|words (words apart by spaces; a trailing space completes an empty word)
while IFS='|' read -r want words; do
    [ -z "$words" ] && continue
    read -r -a argv <<<"$words"
    [[ $words == *' ' ]] && argv+=('')
    got=$(candidates "${argv[@]}")
    if [ "$got" != "$want" ]; then
        echo "FAIL: '$words' completes to '$got', want '$want'"
        failures=$((failures + 1))
    fi
done <<EOF_CASES
dac detect drenn info jit kesto radio reg|melvoctl 
--help --quiet --spi --usb --version --virtual|melvoctl --
reg|melvoctl re
read write|melvoctl --spi /dev/spidev0.0 reg 
--count --help --json --mux --spi --usb --virtual|melvoctl reg read 0x10 --
--help --mux --single --spi --usb --virtual|melvoctl -q reg write 0x10 1 2 --
field setup|melvoctl radio 
read write|melvoctl radio field 
--radio|melvoctl radio field read 3 --r
0 1|melvoctl radio field read 3 --radio 
bringup lbt scan sweep|melvoctl kesto 
--bandwidth --csv --freq --help --kesto-spi --nb-scan --rssi-offset --svg --timeout --usb --virtual|melvoctl kesto scan --
125 250|melvoctl kesto scan --bandwidth 
128 5000|melvoctl kesto lbt --scan-time 
|melvoctl kesto lbt --freq 
configure|melvoctl dac --i2c /dev/i2c-1 --addr 0x0C 
--help --json --sys --udev-rule|melvoctl detect --
$work/trace.csv $work/trace.txt $work/traces|melvoctl jit --trace $work/tr
$work/traces|melvoctl detect --sys $work/tr
$work/trace.csv|melvoctl --usb $work/trace.c
$work/trace.csv|melvoctl info --spi $work/trace.c
ctl decode record replay run serve|melvo-sim 
record replay run|melvo-sim r
--help --version|melvo-sim --
-- --i2c --out --spi --tty|melvo-sim record --
-- --check --strict|melvo-sim replay $work/trace.txt --
$work/trace.csv $work/trace.txt $work/traces|melvo-sim replay $work/tr
$work/trace.txt|melvo-sim record --out $work/trace.t
$work/trace.txt|melvo-sim decode $work/trace.t
clear set show|melvo-sim ctl 
mcu-version|melvo-sim ctl set mcu-v
mcu-version|melvo-sim ctl --socket $work/trace.txt set mcu-v
--mcu-deaf --mcu-deaf-keep --mcu-duplicate|melvo-sim run --mcu-d
|melvo-sim run --mcu-late 
|melvo-sim serve --temperature 
--kesto-busy --kesto-calibration-error --kesto-fail --kesto-noise|melvo-sim serve --kesto
EOF_CASES

# Every option of melvoctl's --help (its own, below the commands) and of
# each command's --help, found by walking the commands the completion
# offers; a command's --help that shows its subcommands' usage is matched
# by what they complete.
offers "melvoctl --help" "$(options "$(melvoctl --help | sed -n '/^  -/p')")" melvoctl
# below WORDS...: the options completed at the words and every subcommand below.
below() {
    local w
    melvoctl --complete "$@" | grep '^-'
    for w in $(melvoctl --complete "$@" | grep -v '^-'); do below "$@" "$w"; done
}
walk() {
    local w text
    for w in $(melvoctl --complete "$@" | grep -v '^-'); do
        text=$(melvoctl "$@" "$w" --help 2>&1)
        also=$(below "$@" "$w" | tr '\n' ' ')
        offers "melvoctl $* $w --help" "$(options "$text")" melvoctl "$@" "$w"
        walk "$@" "$w"
    done
    also=''
}
walk

# melvo-sim: the options of each command's usage line, and those of serve
# and run with every knob as --KNOB; run and serve offer no --version.
help=$(melvo-sim --help)
for command in serve run record replay ctl; do
    usage=$(sed -n "s/^\(usage:\| \)  *melvo-sim $command //p" <<<"$help")
    case $command in replay) at=(melvo-sim replay "$work/trace.txt") ;; *) at=(melvo-sim "$command") ;; esac
    offers "melvo-sim --help's $command usage" "$(options "$usage")" "${at[@]}"
done
serve_run=$(sed -n '/^options of serve and run:/,/^$/p' <<<"$help" | grep -v -- '--KNOB')
knobs=$(sed -n '/^knobs of/,/^$/s/^  \([a-z][a-z0-9-]*\).*/--\1/p' <<<"$help")
for command in serve run; do
    offers "melvo-sim --help's options of $command" "$(options "$serve_run") $knobs" melvo-sim "$command"
    if [[ " $(candidates melvo-sim "$command" --) " == *" --version "* ]]; then
        echo "FAIL: melvo-sim $command offers --version, which it refuses"
        failures=$((failures + 1))
    fi
done

if [ "$failures" -gt 0 ]; then
    echo "$failures completion failures"
    exit 1
fi
echo "completion: all cases pass"
