cmake_policy(SET CMP0007 NEW)
# melvoctl jit replays the example trace, reads a trace from standard input,
# reports bad lines by number and carries on with the rest.
#   cmake -DMELVOCTL=... -DTRACE=examples/downlinks.csv -DWORK=dir -P test_melvoctl_jit.cmake

set(lead "^(.*/)?dlsched\\.cpp:[1-9][0-9]*:jit_enqueue\\(\\): ")

# Expected lines: "RE:" entries are regular expressions (the queue's own lines,
# whose lead-in carries the source path and line), the others exact.
function(expect_output what out expected)
    string(REPLACE "\n" ";" got "${out}")
    list(POP_BACK got last)
    if(NOT last STREQUAL "")
        message(FATAL_ERROR "${what}: output does not end with a newline")
    endif()
    list(LENGTH got n_got)
    list(LENGTH expected n_want)
    if(NOT n_got EQUAL n_want)
        message(FATAL_ERROR "${what}: ${n_got} lines, expected ${n_want}:\n${out}")
    endif()
    math(EXPR last "${n_want} - 1")
    foreach(i RANGE ${last})
        list(GET got ${i} line)
        list(GET expected ${i} want)
        if(want MATCHES "^RE:(.*)$")
            if(NOT line MATCHES "${CMAKE_MATCH_1}")
                message(FATAL_ERROR "${what}: line ${i}:\n  got  '${line}'\n  want /${CMAKE_MATCH_1}/")
            endif()
        elseif(NOT line STREQUAL want)
            message(FATAL_ERROR "${what}: line ${i}:\n  got  '${line}'\n  want '${want}'")
        endif()
    endforeach()
endfunction()

function(expect_status what got want)
    if(NOT got STREQUAL want)
        message(FATAL_ERROR "${what}: exit status '${got}', expected ${want}")
    endif()
endfunction()

# ---------------------------------------------------------------- the example trace
# The replay's lines on standard output, the queue's own lines on standard error.
execute_process(COMMAND ${MELVOCTL} jit --trace ${TRACE}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
expect_status("example" "${rc}" 0)
set(want
    "admit line 4: type=TIMED count_us=100000 toa_ms=50: JIT_OK (0), time=100000"
    "admit line 5: type=TIMED count_us=30000 toa_ms=20: JIT_REJECT_LATE (1), time=30000"
    "admit line 6: type=TIMED count_us=180000 toa_ms=30: JIT_REJECT_PACKET_COLLISION (5), time=180000"
    "admit line 7: type=IMMEDIATE count_us=0 toa_ms=30: JIT_OK (0), time=232500"
    "admit line 8: type=GUARDED count_us=400000 toa_ms=40: JIT_OK (0), time=400000"
    "admit line 9: type=BEACON count_us=5000000 toa_ms=0: JIT_OK (0), time=5000000"
    "admit line 10: type=GUARDED count_us=4960000 toa_ms=20: JIT_REJECT_BEACON_COLLISION (6), time=4960000"
    "admit line 11: type=TIMED count_us=4940000 toa_ms=20: JIT_OK (0), time=4940000"
    "admit line 12: type=BEACON count_us=8100000 toa_ms=0: JIT_REJECT_BEACON_COLLISION (6), time=8100000"
    "admit line 13: type=TIMED count_us=600000000 toa_ms=10: JIT_REJECT_ADVANCE (2), time=600000000"
    "admit line 14: type=TIMED count_us=512000000 toa_ms=10: JIT_OK (0), time=512000000"
    "admit line 15: type=BEACON count_us=4000000000 toa_ms=0: JIT_OK (0), time=4000000000"
    "drop line 14: type=TIMED time=512000000 at counter=0"
    "drop line 15: type=BEACON time=4000000000 at counter=0"
    "release line 4: type=TIMED time=100000 at counter=61000"
    "release line 7: type=IMMEDIATE time=232500 at counter=193000"
    "release line 8: type=GUARDED time=400000 at counter=361000"
    "release line 11: type=TIMED time=4940000 at counter=4901000"
    "release line 9: type=BEACON time=5000000 at counter=4961000"
    "summary: 12 downlinks, 7 admitted, 5 refused, 5 released, 2 dropped, 0 bad lines")
expect_output("example" "${out}" "${want}")
set(want
    "RE:${lead}ERROR: Packet REJECTED, already too late to send it \\(current=0, packet=30000, type=0\\)$"
    "RE:${lead}ERROR: Packet \\(type=0\\) REJECTED, collision with packet already programmed at 100000 \\(180000\\)$"
    "RE:${lead}ERROR: Packet \\(type=1\\) REJECTED, collision with beacon already programmed at 5000000 \\(4960000\\)$"
    "RE:${lead}ERROR: Packet REJECTED, timestamp seems wrong, too much in advance \\(current=0, packet=600000000, type=0\\)$"
    "WARNING: --- Beacon dropped (current_time=0, packet_time=4000000000) ---"
    "WARNING: --- Packet dropped (current_time=0, packet_time=512000000) ---")
expect_output("example (queue lines)" "${err}" "${want}")

# --quiet keeps the queue's ERROR and WARNING lines.
execute_process(COMMAND ${MELVOCTL} -q jit --trace ${TRACE}
    OUTPUT_VARIABLE out_q ERROR_VARIABLE err_q RESULT_VARIABLE rc)
expect_status("quiet" "${rc}" 0)
if(NOT out_q STREQUAL out OR NOT err_q STREQUAL err)
    message(FATAL_ERROR "quiet: the replay or the queue's lines changed:\n${out_q}\n${err_q}")
endif()

# ---------------------------------------------------------------- standard input, bad lines
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/bad.csv
"count_us, type, toa_ms\r
4294967000,TIMED,20\r
\r
12,TIMED\r
-5,TIMED,20\r
5000,SOMETIMES,20\r
90000,BEACON,70000\r
90000,2,0\r
# a comment
300000,immediate,25\r
")
execute_process(COMMAND ${MELVOCTL} jit --trace - --start 4294900000 --step 500
    INPUT_FILE ${WORK}/bad.csv
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
expect_status("bad lines" "${rc}" 1)
set(want
    "admit line 2: type=TIMED count_us=4294967000 toa_ms=20: JIT_OK (0), time=4294967000"
    "admit line 10: type=IMMEDIATE count_us=300000 toa_ms=25: JIT_OK (0), time=102204"
    "release line 2: type=TIMED time=4294967000 at counter=4294927500"
    "release line 10: type=IMMEDIATE time=102204 at counter=62704"
    "summary: 2 downlinks, 2 admitted, 0 refused, 2 released, 0 dropped, 5 bad lines")
expect_output("bad lines" "${out}" "${want}")
set(want
    "melvoctl jit: <stdin>:4: expected 3 fields (count_us,type,toa_ms), got 2"
    "melvoctl jit: <stdin>:5: bad count_us '-5' (0 to 4294967295)"
    "melvoctl jit: <stdin>:6: bad type 'SOMETIMES' (0 to 3, or TIMED, GUARDED, IMMEDIATE, BEACON)"
    "melvoctl jit: <stdin>:7: bad toa_ms '70000' (1 to 30000, or 0 for a beacon)"
    "melvoctl jit: <stdin>:8: bad toa_ms '0' (1 to 30000, or 0 for a beacon)")
expect_output("bad lines (errors)" "${err}" "${want}")

# A trace without its header says so and still replays the rest.
file(WRITE ${WORK}/noheader.csv "100000,TIMED,20\n200000,TIMED,20\n")
execute_process(COMMAND ${MELVOCTL} jit --trace ${WORK}/noheader.csv
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
expect_status("no header" "${rc}" 1)
expect_output("no header (errors)" "${err}"
    "melvoctl jit: ${WORK}/noheader.csv:1: expected the header count_us,type,toa_ms")
string(FIND "${out}" "admit line 2: type=TIMED count_us=200000 toa_ms=20: JIT_OK (0), time=200000\n" at)
if(at LESS 0)
    message(FATAL_ERROR "no header: line 2 not replayed:\n${out}")
endif()

# A trace with no header line at all is an error, not an empty replay.
file(WRITE ${WORK}/empty.csv "# nothing but a comment\n\n")
execute_process(COMMAND ${MELVOCTL} jit --trace ${WORK}/empty.csv
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
expect_status("empty trace" "${rc}" 1)
expect_output("empty trace (errors)" "${err}"
    "melvoctl jit: ${WORK}/empty.csv: no header line (count_us,type,toa_ms)")

# ---------------------------------------------------------------- usage
execute_process(COMMAND ${MELVOCTL} jit --help OUTPUT_VARIABLE out RESULT_VARIABLE rc)
expect_status("--help" "${rc}" 0)
if(NOT out MATCHES "^usage: melvoctl jit --trace FILE")
    message(FATAL_ERROR "--help: no usage line:\n${out}")
endif()
# Each usage error: one line naming it, one line of hint, status 2, nothing on standard output.
set(cases
    "|melvoctl: jit: no --trace FILE given"
    "--trace|melvoctl: jit: --trace needs a FILE (or - for standard input)"
    "--bogus|melvoctl: jit: unknown option '--bogus'"
    "extra|melvoctl: jit: unexpected argument 'extra'"
    "--trace,x,--step,0|melvoctl: jit: --step '0' is not a number from 1 to 40000"
    "--trace,x,--step,40001|melvoctl: jit: --step '40001' is not a number from 1 to 40000"
    "--trace,x,--start,-1|melvoctl: jit: --start '-1' is not a counter value from 0 to 4294967295"
    "--trace,x,--start,4294967296|melvoctl: jit: --start '4294967296' is not a counter value from 0 to 4294967295")
foreach(case IN LISTS cases)
    string(FIND "${case}" "|" bar)
    string(SUBSTRING "${case}" 0 ${bar} args)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${case}" ${bar} -1 line)
    string(REPLACE "," ";" args "${args}")
    execute_process(COMMAND ${MELVOCTL} jit ${args} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
    expect_status("usage '${args}'" "${rc}" 2)
    expect_output("usage '${args}'" "${err}" "${line};Try 'melvoctl --help'.")
    if(NOT out STREQUAL "")
        message(FATAL_ERROR "usage '${args}': standard output not empty:\n${out}")
    endif()
endforeach()
# --start and --step read 0x hexadecimal too.
execute_process(COMMAND ${MELVOCTL} jit --trace ${TRACE} --start 0x0 --step 0x3E8
    OUTPUT_VARIABLE out_hex RESULT_VARIABLE rc ERROR_QUIET)
expect_status("hex options" "${rc}" 0)
if(NOT out_hex STREQUAL out_q)
    message(FATAL_ERROR "hex options: replay differs from --start 0 --step 1000:\n${out_hex}")
endif()
execute_process(COMMAND ${MELVOCTL} jit --trace ${WORK}/missing.csv
    OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE rc)
expect_status("missing file" "${rc}" 1)
expect_output("missing file" "${err}" "melvoctl jit: ${WORK}/missing.csv: No such file or directory")
