# Helpers of the command-line tests, sourced by them. `run_cmd` runs a
# program with its standard output and standard error apart; the checks
# then look at the exit status and at each stream on its own.
work=$(mktemp -d)
failures=0
trap 'rm -rf "$work"' EXIT

# run_cmd PROGRAM ARGS...: status in $status, streams in $work/out, $work/err.
run_cmd() {
    "$@" >"$work/out" 2>"$work/err"
    status=$?
    last="$*"
}

fail() {
    echo "FAIL: $last: $*"
    echo "    status $status; stdout:"
    sed 's/^/    | /' "$work/out"
    echo "    stderr:"
    sed 's/^/    | /' "$work/err"
    failures=$((failures + 1))
}

want_status() { [ "$status" -eq "$1" ] || fail "status $status, want $1"; }
# want_line STREAM PATTERN: a line of stdout or stderr matches the grep pattern.
want_line() { grep -q -- "$2" "$work/$1" || fail "no $1 line matches '$2'"; }
no_line() { ! grep -q -- "$2" "$work/$1" || fail "a $1 line matches '$2'"; }
want_empty() { [ ! -s "$work/$1" ] || fail "$1 is not empty"; }
# want_text STREAM TEXT: the stream is exactly TEXT (lines apart by newlines).
want_text() {
    printf '%s\n' "$2" >"$work/want"
    cmp -s "$work/want" "$work/$1" || fail "$1 is not exactly: $(cat "$work/want")"
}

# wait_for PATH: until PATH exists (a link: until it is one), at most 20 s
# (a loaded machine or an emulator can take seconds to start a server).
wait_for() {
    i=0
    while [ ! -e "$1" ] && [ ! -L "$1" ] && [ $i -lt 400 ]; do i=$((i + 1)); sleep 0.05; done
}

finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures check(s) failed"
        exit 1
    fi
    echo "$1: all checks passed"
}
