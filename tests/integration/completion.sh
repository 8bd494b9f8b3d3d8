#!/usr/bin/env bash
# The bash completion of melvoctl and melvo-sim (tools/completion), sourced
# as bash-completion loads it: each line of words completes to exactly the
# candidates listed, and every command of melvoctl's usage is offered.
#   bash completion.sh SOURCE_DIR MELVOCTL
set -u
src=$1
melvoctl=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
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
--help --quiet --spi --usb --version|melvoctl --
reg|melvoctl re
read write|melvoctl --spi /dev/spidev0.0 reg 
--count --mux|melvoctl reg read 0x10 --
--mux --single|melvoctl -q reg write 0x10 1 2 --
field setup|melvoctl radio 
read write|melvoctl radio field 
--radio|melvoctl radio field read 3 --r
bringup lbt scan sweep|melvoctl kesto 
--bandwidth --csv --freq --nb-scan --rssi-offset --svg --timeout|melvoctl kesto scan --
125 250|melvoctl kesto scan --bandwidth 
128 5000|melvoctl kesto lbt --scan-time 
configure|melvoctl dac --i2c /dev/i2c-1 --addr 0x0C 
$work/trace.csv $work/trace.txt $work/traces|melvoctl jit --trace $work/tr
$work/trace.csv|melvoctl --usb $work/trace.c
record replay run serve|melvo-sim 
record replay run|melvo-sim r
-- --drenn --latency --spi --temperature --tty --verbose --version|melvo-sim run --
-- --check --drenn --latency --strict --temperature --verbose --version|melvo-sim replay $work/trace.txt --
$work/trace.csv $work/trace.txt $work/traces|melvo-sim replay $work/tr
$work/trace.txt|melvo-sim record --out $work/trace.t
EOF_CASES

# Every command in melvoctl's usage is one the completion offers.
offered=" $(candidates melvoctl '') "
for command in $("$melvoctl" --help 2>&1 | sed -n '/^commands:/,/^$/s/^  \([a-z][a-z]*\) .*/\1/p' | sort -u); do
    if [[ $offered != *" $command "* ]]; then
        echo "FAIL: melvoctl's command '$command' is not completed"
        failures=$((failures + 1))
    fi
done

if [ "$failures" -gt 0 ]; then
    echo "$failures completion failures"
    exit 1
fi
echo "completion: all cases pass"
