# The API reference: HTML and section-3 man pages made by Doxygen from the
# comments of the public headers, at build time (target `docs`, part of the
# default build when doxygen is installed), and installed with the
# development files:
#   share/doc/melvo/html    the reference as web pages (index.html)
#   share/man/man3          one page per header and per record, and one per
#                           function, enumeration and constant that leads
#                           to its header's page
# With MELVO_WERROR every warning fails the build: every public symbol
# documented, every parameter named.
#
# Run as a script (cmake -P) it makes the reference: doxygen on DOXYFILE,
# its old output OUT removed first, then the man pages gzipped.
if(CMAKE_SCRIPT_MODE_FILE)
    file(REMOVE_RECURSE ${OUT}/html ${OUT}/man)
    execute_process(COMMAND ${DOXYGEN} ${DOXYFILE} RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "doxygen failed on the public headers")
    endif()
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
        -P ${PROJECT_SOURCE_DIR}/cmake/doxygen.cmake
    DEPENDS ${_melvo_doc_headers} ${PROJECT_SOURCE_DIR}/docs/api.md ${MELVO_DOCS_OUT}/Doxyfile
        ${PROJECT_SOURCE_DIR}/cmake/doxygen.cmake
    WORKING_DIRECTORY ${MELVO_DOCS_OUT}
    COMMENT "API reference of the public headers (doxygen)"
    VERBATIM)
add_custom_target(docs ALL DEPENDS ${_melvo_docs_stamp})

install(DIRECTORY ${MELVO_DOCS_OUT}/html/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/html COMPONENT dev)
install(DIRECTORY ${MELVO_DOCS_OUT}/man/man3/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/guides COMPONENT dev FILES_MATCHING PATTERN "*.md" PATTERN "api.md" EXCLUDE)
