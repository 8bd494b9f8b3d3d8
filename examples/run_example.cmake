# Runs PROGRAM (with the arguments ARGS, a list) on the virtual board
# (melvo-sim SIM) and compares what it printed on standard output with the
# file EXPECTED, line for line (the MCU's clock and source line numbers
# aside), and what it printed on standard error with EXPECTED_ERR where that
# file exists; its exit status must be 0.
execute_process(COMMAND ${SIM} run -- ${PROGRAM} ${ARGS}
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
file(READ ${EXPECTED} _expected)
# The MCU's clock at connection (in its status line) differs from run to
# run, and the queue's lines name the source line that prints them.
string(REGEX REPLACE "sys_time:[0-9]+" "sys_time:N" _out "${_out}")
string(REGEX REPLACE "(src/[a-z_]+\\.cpp):[0-9]+:" "\\1:N:" _out "${_out}")
if(NOT _out STREQUAL _expected)
    message(FATAL_ERROR "${PROGRAM} printed:\n${_out}\nexpected:\n${_expected}\nstandard error:\n${_err}")
endif()
if(EXPECTED_ERR AND EXISTS ${EXPECTED_ERR})
    file(READ ${EXPECTED_ERR} _expected_err)
    string(REGEX REPLACE "sys_time:[0-9]+" "sys_time:N" _err_seen "${_err}")
    if(NOT _err_seen STREQUAL _expected_err)
        message(FATAL_ERROR "${PROGRAM} printed on standard error:\n${_err}\nexpected:\n${_expected_err}")
    endif()
endif()
if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} exited with ${_rc}:\n${_err}")
endif()
