# Helpers of the command-line tests, sourced by them. `run_cmd` runs a
# program with its standard output and standard error apart; the checks
# then look at the exit status and at each stream on its own.
#
# A script that sources this runs in a process group of its own with all it
# starts, and ends that group on every way out: at its exit (a failure, a
# signal) it stops what is left of the group, SIGTERM then SIGKILL; and a
# watcher outside the script's process tree ends the group when the script
# or whoever started it is killed outright (a test runner's time-out).
# The script runs again as the leader of a new session; MELVO_TEST_GROUP
# names the leader, so that a script it runs (its own `inside` half) shares
# the group and leaves the ending to it.
if [ -z "${MELVO_TEST_GROUP:-}" ]; then
    MELVO_TEST_STARTER=$$
    export MELVO_TEST_STARTER
    MELVO_TEST_GROUP=leader
    export MELVO_TEST_GROUP
    exec setsid -w "$(if [ -n "${BASH_VERSION:-}" ]; then echo bash; else echo sh; fi)" "$0" "$@"
fi
if [ "$MELVO_TEST_GROUP" = leader ]; then
    MELVO_TEST_GROUP=$$
fi

# signal_group SIG: SIG to every live process of the group but this shell;
# true when there was one.
signal_group() {
    sig=$1
    found=1
    for stat in /proc/[0-9]*/stat; do
        pid=${stat#/proc/}
        pid=${pid%/stat}
        [ "$pid" != "$$" ] || continue
        read -r line 2>/dev/null <"$stat" || continue
        # pid (comm) state ppid pgrp ...: comm may hold anything but the last ')'
        rest=${line##*)}
        # shellcheck disable=SC2086
        set -- $rest
        [ "${3:-}" = "$MELVO_TEST_GROUP" ] && [ "$1" != Z ] || continue
        kill "-$sig" "$pid" 2>/dev/null && found=0
    done
    return $found
}

# The group's end, by its leader: SIGTERM, up to 5 s to go, then SIGKILL.
end_group() {
    [ "$MELVO_TEST_GROUP" = "$$" ] || return 0
    signal_group TERM || return 0
    i=0
    while [ $i -lt 50 ] && signal_group 0; do i=$((i + 1)); sleep 0.1; done
    signal_group KILL || true
}

work=$(mktemp -d)
failures=0
trap 'status_at_exit=$?; end_group; rm -rf "$work"; exit $status_at_exit' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
if [ "$MELVO_TEST_GROUP" = "$$" ]; then
    # Outside the script's tree (its parent gone at once), in a session of
    # its own so that the group's ending spares it; once the script or its
    # starter is gone: the group's end.
    (setsid sh -c 'while kill -0 "$1" && kill -0 "$2"; do sleep 1; done 2>/dev/null
        kill -TERM "-$2" 2>/dev/null && sleep 2 && kill -KILL "-$2" 2>/dev/null
        exit 0' watcher "$MELVO_TEST_STARTER" "$$" </dev/null >/dev/null 2>&1 &)
fi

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

# gone PID: the process has ended (a zombie has too).
gone() {
    read -r gone_stat 2>/dev/null <"/proc/$1/stat" || return 0
    # shellcheck disable=SC2086
    set -- ${gone_stat##*)}
    [ "$1" = Z ]
}
# wait_gone PID: until the process has ended, at most 20 s; false when it
# has not.
wait_gone() {
    i=0
    while ! gone "$1" && [ $i -lt 400 ]; do i=$((i + 1)); sleep 0.05; done
    gone "$1"
}

finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures check(s) failed"
        exit 1
    fi
    echo "$1: all checks passed"
}
