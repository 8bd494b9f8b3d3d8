# Man pages and shell completion of the programs, and the Debian packages.
#
# `cmake --build <dir> --target deb` (the deb-<arch> workflow presets) builds
# the Debian packages of the source tree with dpkg-buildpackage from debian/,
# for MELVO_DEB_ARCH (default: the build machine's), cross-built for another
# one, into <dir>/packages: libmelvo0, libdlsched0, libmelvo-dev, melvo-tools,
# melvo-sim and their -dbgsym packages, and libmelvo-doc (Architecture: all)
# (cmake/debbuild.cmake).
#
# Man pages are written by hand in roff, one per program in man/<program>.1
# (CI checks them with `man --warnings`); the build puts the version in and
# gzips them. A program without a page gets a short one, with a warning.

# ------------------------------------------------------------------ man pages
find_program(MELVO_GZIP gzip)
set(_melvo_man_dir ${CMAKE_BINARY_DIR}/man)
set(_melvo_man_pages)
set(_melvo_programs)
foreach(_dir sim tools tools/melvo-sim)
    get_property(_targets DIRECTORY ${PROJECT_SOURCE_DIR}/${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t IN LISTS _targets)
        get_target_property(_type ${_t} TYPE)
        # The self-tests of the virtual board and melvo-sim live there too and
        # are not installed.
        if(_type STREQUAL "EXECUTABLE" AND NOT _t MATCHES "^test_")
            list(APPEND _melvo_programs ${_t})
        endif()
    endforeach()
endforeach()
set(MELVO_MAN_DESCRIPTION_melvoctl "command-line tool of the radio gateway's concentrator link")
set(MELVO_MAN_DESCRIPTION_melvo-sim "virtual concentrator board for libmelvo and its programs")
set(MELVO_MAN_DESCRIPTION_modemcheck "checks the gateway's modem on its serial port")
if(NOT MELVO_GZIP)
    message(WARNING "gzip not found: the packages carry no man pages")
    set(_melvo_programs)
endif()
foreach(_p IN LISTS _melvo_programs)
    set(_desc "${MELVO_MAN_DESCRIPTION_${_p}}")
    if(NOT _desc)
        set(_desc "program of the radio gateway's host software")
    endif()
    set(_page ${_melvo_man_dir}/${_p}.1.gz)
    set(_written ${PROJECT_SOURCE_DIR}/man/${_p}.1)
    if(NOT EXISTS ${_written})
        message(WARNING "no man page written for ${_p} (man/${_p}.1): it gets a short one")
        set(_written)
    endif()
    add_custom_command(OUTPUT ${_page}
        COMMAND ${CMAKE_COMMAND}
            -DPROGRAM=$<TARGET_FILE:${_p}>
            -DNAME=${_p}
            "-DDESCRIPTION=${_desc}"
            -DVERSION=${PROJECT_VERSION}
            "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
            -DGZIP=${MELVO_GZIP}
            -DWRITTEN=${PROJECT_SOURCE_DIR}/man/${_p}.1
            -DOUT=${_page}
            -P ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
        DEPENDS ${_p} ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake ${_written}
        COMMENT "Man page of ${_p}"
        VERBATIM)
    list(APPEND _melvo_man_pages ${_page})
endforeach()
if(_melvo_man_pages)
    add_custom_target(melvo_man_pages ALL DEPENDS ${_melvo_man_pages})
    install(FILES ${_melvo_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endif()

# ------------------------------------------------------------------ shell completion
# Where bash-completion looks for a command's completion when it is first used.
install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/melvoctl ${PROJECT_SOURCE_DIR}/tools/completion/melvo-sim
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT runtime)

# ------------------------------------------------------------------ Debian packages
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _melvo_build_arch
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(MELVO_DEB_ARCH "${_melvo_build_arch}" CACHE STRING
    "Debian architecture the deb target builds the packages for (amd64, arm64, armhf)")
add_custom_target(deb
    COMMAND ${CMAKE_COMMAND}
        -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
        -DWORK_DIR=${CMAKE_BINARY_DIR}/debian-build
        -DOUT_DIR=${CMAKE_BINARY_DIR}/packages
        -DVERSION=${PROJECT_VERSION}
        -DARCH=${MELVO_DEB_ARCH}
        -DBUILD_ARCH=${_melvo_build_arch}
        -P ${PROJECT_SOURCE_DIR}/cmake/debbuild.cmake
    USES_TERMINAL
    COMMENT "Debian packages for ${MELVO_DEB_ARCH}"
    VERBATIM)
