# Debian packages of a build: `cpack -G DEB` in its build directory (or
# `cpack --preset deb-<arch>`) writes
#   melvo_<version>_<arch>.deb      the programs (every one installed to bin/),
#                                   melvo-sim's preload library, a shared
#                                   libmelvo if built, and the man pages
#   melvo-dev_<version>_<arch>.deb  headers, static libraries, pkg-config and
#                                   CMake files
# The architecture is the build's: the ARM toolchain files name it.
#
# Man pages are written by hand in roff, one per program in man/<program>.1
# (CI checks them with `man --warnings`); the build puts the version in and
# gzips them. A program without a page gets a short one, with a warning.

# ------------------------------------------------------------------ man pages
find_program(MELVO_GZIP gzip)
set(_melvo_man_dir ${CMAKE_BINARY_DIR}/man)
set(_melvo_man_pages)
set(_melvo_programs)
foreach(_dir sim tools)
    get_property(_targets DIRECTORY ${PROJECT_SOURCE_DIR}/${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t IN LISTS _targets)
        get_target_property(_type ${_t} TYPE)
        # The virtual board's self-tests live beside it and are no programs.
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

# ------------------------------------------------------------------ packages
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME melvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "libmelvo developers <melvo@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME melvo)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION electronics)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Host-side software of the multi-channel radio gateway: programs\n melvoctl (the concentrator link from the command line) and melvo-sim (a\n virtual board, with its preload library), and the other programs of the\n board's host.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME melvo-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "melvo (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "Development files of libmelvo, the host-side library of the radio gateway:\n C headers, the static libraries libmelvo and libdlsched (the downlink\n queue), pkg-config files and the CMake package melvo.")
if(CMAKE_CROSSCOMPILING)
    # dpkg-shlibdeps needs the target's own C library packages installed:
    # what the programs link is stated instead (Debian 12 and later).
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
else()
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
