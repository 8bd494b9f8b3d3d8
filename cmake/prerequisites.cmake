# The prerequisites of the build, checked before anything else is
# configured. Their one list is debian/control's Build-Depends, which
# `sudo apt-get build-dep ./` installs; a missing one stops the configure
# with one line naming its package and that command. The optional ones
# (GoogleTest, Google Benchmark, doxygen) leave their part out with one line
# of warning instead.
set(MELVO_BUILD_DEP_HINT "sudo apt-get build-dep ./ installs every prerequisite")

# A message that begins with a space is printed as it is: one line, however
# long, not wrapped by CMake.
#
# Stops the configure when PACKAGE (found through find_package with the
# arguments that follow) is missing, naming the Debian package DEB.
macro(melvo_require_package PACKAGE DEB)
    find_package(${PACKAGE} ${ARGN} QUIET)
    if(NOT ${PACKAGE}_FOUND)
        message(FATAL_ERROR " ${PACKAGE} not found: install ${DEB} (${MELVO_BUILD_DEP_HINT})")
    endif()
endmacro()

# One line of warning for an optional part left out.
function(melvo_optional_missing WHAT DEB LEFT_OUT)
    message(WARNING " ${WHAT} not found: ${LEFT_OUT} left out (install ${DEB}; ${MELVO_BUILD_DEP_HINT})")
endfunction()

find_package(Threads REQUIRED)
# The JSON library of melvo-sim's traces; header-only, its headers serve
# every architecture: a cross build finds them on the build machine.
melvo_require_package(nlohmann_json nlohmann-json3-dev 3.10 CMAKE_FIND_ROOT_PATH_BOTH)
