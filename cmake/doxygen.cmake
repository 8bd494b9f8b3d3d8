# The API reference: HTML and section-3 man pages made by Doxygen from the
# comments of the public headers, at build time (target `docs`, part of the
# default build when doxygen is installed), and installed with the
# development files:
#   share/doc/melvo/html    the reference as web pages (index.html)
#   share/man/man3          one page per header and per record, and one per
#                           function, enumeration and constant that leads
#                           to its header's page
# With MELVO_WERROR every warning fails the build: every public symbol
# documented, every parameter named, every function summed up (a brief or a
# @return).
#
# Run as a script (cmake -P) it makes the reference: doxygen on DOXYFILE,
# its old output OUT removed first, then a page of its own for each function
# (melvo_function_pages below), then the man pages gzipped.
if(CMAKE_SCRIPT_MODE_FILE)
    # Doxygen gives a function no man page of its own, only a link to its
    # header's page, whose name line is the header's. Each function gets one
    # here, cut from its header's page: its own summary as its name line (what
    # whatis and apropos show), its header's #include and the link line in
    # its synopsis, its documentation, and its header's page to see also.
    # The header's page gets the #include and the link line too.
    # Puts back in the text of VAR the list separators and brackets set aside.
    macro(melvo_put_back var)
        string(REPLACE "${_semi}" ";" ${var} "${${var}}")
        string(REPLACE "${_open}" "[" ${var} "${${var}}")
        string(REPLACE "${_close}" "]" ${var} "${${var}}")
    endmacro()

    function(melvo_function_pages header_page)
        get_filename_component(_header ${header_page} NAME)
        string(REGEX REPLACE "\\.3$" "" _header ${_header})
        if(_header STREQUAL "dlsched.h")
            set(_pc dlsched)
        else()
            set(_pc melvo)
        endif()
        set(_synopsis "\\fC#include <${_header}>\\fP\n.br\n.PP\nCompile and link with \\fCpkg-config --cflags --libs ${_pc}\\fP\\&.\n")
        file(READ ${header_page} _text)
        # The page is cut line by line as a CMake list: its own list
        # separators and brackets are set aside and put back on writing.
        string(ASCII 1 _semi)
        string(ASCII 2 _open)
        string(ASCII 3 _close)
        string(REPLACE ";" "${_semi}" _text "${_text}")
        string(REPLACE "[" "${_open}" _text "${_text}")
        string(REPLACE "]" "${_close}" _text "${_text}")
        string(REGEX MATCH "^\\.TH \"[^\"]*\" 3 ([^\n]*)" _th "${_text}")
        set(_th_rest "${CMAKE_MATCH_1}")
        string(REPLACE ".SH SYNOPSIS\n.br\n.PP\n" ".SH SYNOPSIS\n.br\n.PP\n${_synopsis}.br\n.PP\n" _header_text "${_text}")
        string(REPLACE "\n" ";" _lines "${_text}")
        set(_section "")
        set(_name "")
        set(_names "")
        set(_prev "")
        set(_brief_open "")
        foreach(_line IN LISTS _lines)
            set(_prev_line "${_prev}")
            set(_prev "${_line}")
            if(_line MATCHES "^\\.SH ")
                set(_section "${_line}")
                set(_name "")
                continue()
            endif()
            if(_section STREQUAL ".SH SYNOPSIS" AND _line MATCHES "^\\.SS \"Functions\"")
                set(_section functions)
                continue()
            elseif(_section STREQUAL "functions" AND _line MATCHES "^\\.SS ")
                set(_section "other")
            endif()
            if(_section STREQUAL "functions")
                # A function's line (after .ti), then its summary (after .br),
                # which may run over several lines.
                if(_brief_open)
                    string(APPEND _brief_open " ${_line}")
                    if(_line MATCHES "\"$")
                        string(REGEX REPLACE "^(.*[^ ]) *\"$" "\\1" _brief_${_name} "${_brief_open}")
                        set(_brief_open "")
                        set(_name "")
                    endif()
                elseif(_prev_line STREQUAL ".ti -1c" AND _line MATCHES "^\\.RI \".*\\\\fB([A-Za-z_][A-Za-z0-9_]*)\\\\fP \\(")
                    set(_name ${CMAKE_MATCH_1})
                elseif(_name AND _prev_line STREQUAL ".br" AND _line MATCHES "^\\.RI \"(.*[^ ]) *\"$")
                    set(_brief_${_name} "${CMAKE_MATCH_1}")
                    set(_name "")
                elseif(_name AND _prev_line STREQUAL ".br" AND _line MATCHES "^\\.RI \"(.*)$")
                    set(_brief_open "${CMAKE_MATCH_1}")
                endif()
            elseif(_section STREQUAL ".SH \"Function Documentation\"")
                if(_line MATCHES "^\\.SS \"(.*)\"$")
                    set(_proto "${CMAKE_MATCH_1}")
                    string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*) \\(" _m "${_proto}")
                    set(_name ${CMAKE_MATCH_1})
                    list(APPEND _names ${_name})
                    set(_proto_${_name} "${_proto}")
                    set(_body_${_name} "")
                elseif(_name)
                    string(APPEND _body_${_name} "${_line}\n")
                endif()
            endif()
        endforeach()
        foreach(_name IN LISTS _names)
            # A function documented by its result alone is summed up by it.
            if(NOT DEFINED _brief_${_name} AND _body_${_name} MATCHES "\\\\fBReturns\\\\fP\n\\.RS 4\n([^\n]*[^ \n])")
                set(_brief_${_name} "Returns ${CMAKE_MATCH_1}")
            endif()
            # Without a summary the function keeps doxygen's link to its
            # header's page; with warnings as errors that fails the build.
            if(NOT DEFINED _brief_${_name})
                if(WARN_AS_ERROR)
                    message(FATAL_ERROR "${_header}: no summary for ${_name}: give it a brief or a @return")
                endif()
                message(WARNING "${_header}: no summary for ${_name}: its page leads to its header's")
                continue()
            endif()
            set(_page ".TH \"${_name}\" 3 ${_th_rest}\n.ad l\n.nh\n.SH NAME\n${_name} \\- ${_brief_${_name}}\n.SH SYNOPSIS\n.nf\n${_synopsis}.PP\n\\fB${_proto_${_name}}\\fP;\n.fi\n.SH DESCRIPTION\n${_body_${_name}}.SH \"SEE ALSO\"\n\\fB${_header}\\fP(3)\n")
            melvo_put_back(_page)
            get_filename_component(_dir ${header_page} DIRECTORY)
            file(WRITE ${_dir}/${_name}.3 "${_page}")
        endforeach()
        melvo_put_back(_header_text)
        file(WRITE ${header_page} "${_header_text}")
    endfunction()

    file(REMOVE_RECURSE ${OUT}/html ${OUT}/man)
    execute_process(COMMAND ${DOXYGEN} ${DOXYFILE} RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "doxygen failed on the public headers")
    endif()
    file(GLOB _header_pages ${OUT}/man/man3/*.h.3)
    foreach(_header_page IN LISTS _header_pages)
        melvo_function_pages(${_header_page})
    endforeach()
    # A record's fields (size, type, count...) get no page of their own in
    # man3, where such names belong to everyone: they are on the record's
    # page. Every other name leads to its header's page.
    file(GLOB _pages ${OUT}/man/man3/*.3)
    foreach(_page IN LISTS _pages)
        file(READ ${_page} _text)
        if(_text MATCHES "^\\.so man3/[^\n]*\n?$" AND NOT _text MATCHES "\\.h\\.3")
            file(REMOVE ${_page})
        endif()
    endforeach()
    file(GLOB _pages ${OUT}/man/man3/*.3)
    foreach(_page IN LISTS _pages)
        execute_process(COMMAND ${GZIP} -n -9 -f ${_page} RESULT_VARIABLE _rc)
        if(NOT _rc EQUAL 0)
            message(FATAL_ERROR "gzip failed on ${_page}")
        endif()
    endforeach()
    file(TOUCH ${STAMP})
    return()
endif()

option(MELVO_BUILD_DOCS "Make the API reference with doxygen when it is installed" ON)
if(NOT MELVO_BUILD_DOCS)
    return()
endif()
find_program(MELVO_DOXYGEN doxygen)
find_program(MELVO_DOCS_GZIP gzip)
if(NOT MELVO_DOXYGEN OR NOT MELVO_DOCS_GZIP)
    melvo_optional_missing(doxygen doxygen "the API reference is")
    return()
endif()

set(MELVO_DOCS_OUT ${CMAKE_BINARY_DIR}/docs)
if(MELVO_WERROR)
    set(MELVO_DOCS_WARN_AS_ERROR FAIL_ON_WARNINGS)
else()
    set(MELVO_DOCS_WARN_AS_ERROR NO)
endif()
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${MELVO_DOCS_OUT}/Doxyfile @ONLY)
file(GLOB _melvo_doc_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/inc/*.h)
set(_melvo_docs_stamp ${MELVO_DOCS_OUT}/docs.stamp)
add_custom_command(OUTPUT ${_melvo_docs_stamp}
    COMMAND ${CMAKE_COMMAND}
        -DDOXYGEN=${MELVO_DOXYGEN}
        -DGZIP=${MELVO_DOCS_GZIP}
        -DDOXYFILE=${MELVO_DOCS_OUT}/Doxyfile
        -DOUT=${MELVO_DOCS_OUT}
        -DSTAMP=${_melvo_docs_stamp}
        -DWARN_AS_ERROR=${MELVO_WERROR}
        -P ${PROJECT_SOURCE_DIR}/cmake/doxygen.cmake
    DEPENDS ${_melvo_doc_headers} ${PROJECT_BINARY_DIR}/inc/melvo_version.h ${PROJECT_SOURCE_DIR}/docs/api.md ${MELVO_DOCS_OUT}/Doxyfile
        ${PROJECT_SOURCE_DIR}/cmake/doxygen.cmake
    WORKING_DIRECTORY ${MELVO_DOCS_OUT}
    COMMENT "API reference of the public headers (doxygen)"
    VERBATIM)
add_custom_target(docs ALL DEPENDS ${_melvo_docs_stamp})

install(DIRECTORY ${MELVO_DOCS_OUT}/html/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/html COMPONENT dev)
install(DIRECTORY ${MELVO_DOCS_OUT}/man/man3/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
