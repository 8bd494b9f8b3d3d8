# The kesto's patch image: a text file of 386 hexadecimal words, turned into
# the constant table that libmelvo writes to the chip (and that the virtual
# kesto checks a load against).
#
# Included from the project: checks the file at configure time, warns when it
# is the placeholder, and adds the build step that writes the table.
# Run with cmake -P (IN, OUT set): writes the table, one word a line.

set(MELVO_KESTO_PRAM_WORDS 386)

# Reads `file` into the list `out_words` (0xXXXXXXXX each) and sets
# `out_placeholder` to TRUE when the file says it is the placeholder. A
# malformed file stops with a message naming the file, the line and the text.
function(melvo_kesto_pram_read file out_words out_placeholder)
    if(NOT EXISTS "${file}")
        message(FATAL_ERROR "kesto patch image ${file}: no such file")
    endif()
    file(STRINGS "${file}" lines)
    set(words "")
    set(placeholder FALSE)
    set(n 0)
    foreach(line IN LISTS lines)
        math(EXPR n "${n} + 1")
        string(STRIP "${line}" line)
        if(line STREQUAL "")
            continue()
        endif()
        if(line MATCHES "^#")
            if(line MATCHES "^# PLACEHOLDER:")
                set(placeholder TRUE)
            endif()
            continue()
        endif()
        string(REGEX MATCHALL "[^ \t]+" tokens "${line}")
        foreach(t IN LISTS tokens)
            if(NOT t MATCHES "^(0[xX])?([0-9A-Fa-f]+)$")
                message(FATAL_ERROR "kesto patch image ${file}: line ${n}: '${t}' is not a 32-bit hexadecimal word")
            endif()
            string(TOUPPER "${CMAKE_MATCH_2}" hex)
            string(LENGTH "${hex}" len)
            if(len GREATER 8)
                message(FATAL_ERROR "kesto patch image ${file}: line ${n}: '${t}' is not a 32-bit hexadecimal word")
            endif()
            math(EXPR pad "8 - ${len}")
            string(REPEAT "0" ${pad} zeros)
            list(APPEND words "0x${zeros}${hex}")
        endforeach()
    endforeach()
    list(LENGTH words count)
    if(NOT count EQUAL MELVO_KESTO_PRAM_WORDS)
        message(FATAL_ERROR "kesto patch image ${file}: holds ${count} words; the image has ${MELVO_KESTO_PRAM_WORDS}")
    endif()
    set(${out_words} "${words}" PARENT_SCOPE)
    set(${out_placeholder} ${placeholder} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
    melvo_kesto_pram_read("${IN}" words placeholder)
    list(JOIN words ",\n" body)
    file(WRITE "${OUT}.tmp" "/* Generated from ${IN}: the kesto patch image, one word a line. */\n${body}\n")
    file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
    file(REMOVE "${OUT}.tmp")
    return()
endif()

set(MELVO_KESTO_PRAM_FILE "${PROJECT_SOURCE_DIR}/data/kesto_pram.hex" CACHE FILEPATH
    "Text file of the kesto's 386-word patch image (the board maker's image for real boards)")

melvo_kesto_pram_read("${MELVO_KESTO_PRAM_FILE}" _kesto_words _kesto_placeholder)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${MELVO_KESTO_PRAM_FILE}")
if(_kesto_placeholder)
    message(WARNING "kesto patch image ${MELVO_KESTO_PRAM_FILE} is the placeholder (three real words, then "
        "zeros): it runs on the virtual board only. Real boards need the maker's image: configure with "
        "-DMELVO_KESTO_PRAM_FILE=/path/to/image.hex")
endif()

set(MELVO_KESTO_PRAM_DIR "${PROJECT_BINARY_DIR}/generated")
set(MELVO_KESTO_PRAM_TABLE "${MELVO_KESTO_PRAM_DIR}/kesto_pram_table.inc")
add_custom_command(
    OUTPUT "${MELVO_KESTO_PRAM_TABLE}"
    COMMAND ${CMAKE_COMMAND} -DIN=${MELVO_KESTO_PRAM_FILE} -DOUT=${MELVO_KESTO_PRAM_TABLE}
            -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS "${MELVO_KESTO_PRAM_FILE}" "${CMAKE_CURRENT_LIST_FILE}"
    COMMENT "Writing the kesto patch image table from ${MELVO_KESTO_PRAM_FILE}"
    VERBATIM)
add_custom_target(melvo_kesto_pram DEPENDS "${MELVO_KESTO_PRAM_TABLE}")
