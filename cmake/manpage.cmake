# Writes the gzipped man page OUT of program NAME from the page written for
# it in the tree (WRITTEN, roff, with @VERSION@ for the version). A program
# without a page of its own gets a short one, and configure has warned.
get_filename_component(_dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${_dir})
string(REGEX REPLACE "\\.gz$" "" _page ${OUT})

if(EXISTS ${WRITTEN})
    configure_file(${WRITTEN} ${_page} @ONLY)
else()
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
