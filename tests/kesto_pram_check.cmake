# The patch image file's checks: run as cmake -DSCRIPT=... -DWORK=... -P.
# Each malformed file must stop the table's generation with a message that
# names what is wrong; a well-formed one gives 386 words, whatever its
# spelling of them.
function(expect_failure name content pattern)
    file(WRITE "${WORK}/${name}.hex" "${content}")
    execute_process(COMMAND ${CMAKE_COMMAND} -DIN=${WORK}/${name}.hex -DOUT=${WORK}/${name}.inc -P ${SCRIPT}
        RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
    if(rc EQUAL 0)
        message(FATAL_ERROR "${name}: accepted")
    endif()
    string(REGEX REPLACE "[ \n]+" " " err "${err}")
    if(NOT err MATCHES "${pattern}")
        message(FATAL_ERROR "${name}: message does not match '${pattern}':\n${err}")
    endif()
    if(EXISTS "${WORK}/${name}.inc")
        message(FATAL_ERROR "${name}: a table was written")
    endif()
endfunction()

file(MAKE_DIRECTORY "${WORK}")
string(REPEAT "0x00000001\n" 385 words385)
expect_failure(short "# one short\n${words385}" "holds 385 words; the image has 386")
expect_failure(long "${words385}1\n2\n" "holds 387 words; the image has 386")
expect_failure(wide "${words385}0x123456789\n" "line 386: '0x123456789' is not a 32-bit hexadecimal word")
expect_failure(junk "${words385}0xG1\n" "line 386: '0xG1' is not a 32-bit hexadecimal word")
expect_failure(empty "" "holds 0 words")

# Spellings: with or without 0x, any case, several a line, blank lines.
string(REPEAT "0xabcdef01 ABCDEF01\n\n" 193 words386)
file(WRITE "${WORK}/good.hex" "# a comment\n${words386}")
execute_process(COMMAND ${CMAKE_COMMAND} -DIN=${WORK}/good.hex -DOUT=${WORK}/good.inc -P ${SCRIPT}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "good: refused: ${err}")
endif()
file(STRINGS "${WORK}/good.inc" lines REGEX "^0x")
list(LENGTH lines n)
list(GET lines 1 second)
if(NOT n EQUAL 386 OR NOT second MATCHES "^0xABCDEF01,$")
    message(FATAL_ERROR "good: ${n} words, the second '${second}'")
endif()
