#!/bin/sh
# Programs whose libraries call the C library from their constructors, before
# the preload library's own have run (ls: its security-context library asks
# access() at load time): under melvo-sim run each runs as without it, in
# every build, the sanitizer builds included.
set -u
sim=$1
. "$(dirname "$0")/cli_lib.sh"

run_cmd "$sim" run -- ls -d /dev
want_status 0
want_text out "/dev"
want_empty err

run_cmd "$sim" run -- sh -c 'ls -d /dev/spidev0.0 /dev/ttyACM0'
want_status 0
want_text out "/dev/spidev0.0
/dev/ttyACM0"
want_empty err

finish preload_early
