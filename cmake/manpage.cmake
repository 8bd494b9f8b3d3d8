# Writes the gzipped man page OUT of program NAME (built as PROGRAM, run
# through EMULATOR on a cross build): the page written for it (WRITTEN) when
# there is one, else help2man's page from its --help, else a short page.
get_filename_component(_dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${_dir})
string(REGEX REPLACE "\\.gz$" "" _page ${OUT})

set(_made FALSE)
if(EXISTS ${WRITTEN})
    configure_file(${WRITTEN} ${_page} COPYONLY)
    set(_made TRUE)
endif()
if(NOT _made AND HELP2MAN)
    # help2man runs the program by name: a wrapper of that name runs it
    # (through the emulator) and never waits on a device for long.
    set(_wrap_dir ${_dir}/run)
    file(MAKE_DIRECTORY ${_wrap_dir})
    string(REPLACE ";" " " _emu "${EMULATOR}")
    file(WRITE ${_wrap_dir}/${NAME} "#!/bin/sh\nexec timeout 10 ${_emu} '${PROGRAM}' \"$@\" </dev/null\n")
    file(CHMOD ${_wrap_dir}/${NAME} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
    execute_process(COMMAND ${_wrap_dir}/${NAME} --help RESULT_VARIABLE _rc OUTPUT_VARIABLE _help ERROR_QUIET)
    if(_rc EQUAL 0 AND _help MATCHES "[Uu]sage")
        execute_process(COMMAND ${HELP2MAN} --no-info --version-string=${VERSION} --name=${DESCRIPTION}
                            --output=${_page} ${_wrap_dir}/${NAME}
                        RESULT_VARIABLE _rc ERROR_VARIABLE _err)
        if(_rc EQUAL 0)
            set(_made TRUE)
        else()
            message(WARNING "help2man failed for ${NAME}: ${_err}")
        endif()
    endif()
endif()
if(NOT _made)
    string(TOUPPER ${NAME} _upper)
    file(WRITE ${_page} ".TH ${_upper} 1 \"\" \"melvo ${VERSION}\" \"User Commands\"
.SH NAME
${NAME} \\- ${DESCRIPTION}
.SH SYNOPSIS
.B ${NAME}
.SH DESCRIPTION
.B ${NAME}
is part of the host software of the radio gateway (package melvo, version ${VERSION}).
")
endif()
execute_process(COMMAND ${GZIP} -9nf ${_page} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${_page}")
endif()
